// The framework on a real display (Xvfb with a compositor): windows, the application scheme, the
// page bridge, events, tray, and the HUD window's properties as the X server sees them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/gtk/run.h"
#include "shell/test_hook_client.h"
#include "x11_probe.h"

using namespace zirv::shell;
using nlohmann::json;

namespace {

// Serves as the content of logo.png below. It is no real picture; it is there to show that each
// byte value survives the trip to the page.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += char(i);
    return s;
}

// The small site that most tests here run instead of the built page. app.js sets `appLoaded`,
// which page_ready waits for, and frame.html is a frame of the application's own that reports to
// its parent.
const std::map<std::string, std::string>& fixture_files() {
    static const std::map<std::string, std::string> files = {
        {"/index.html",
         "<!doctype html><html lang=\"ja\"><head><meta charset=\"UTF-8\"><title>ZIRV</title>"
         "<link rel=\"stylesheet\" crossorigin href=\"/assets/style.css\">"
         "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script></head>"
         "<body><div id=\"root\"></div></body></html>"},
        {"/assets/app.js", "window.appLoaded = true;\n"},
        {"/assets/style.css", "html, body { margin: 0; background: transparent; }\n"},
        {"/assets/logo.png", all_bytes()},
        {"/frame.html", "<!doctype html><script>parent.postMessage('own frame', '*');</script>"},
    };
    return files;
}

// The table is static because the context only points to it: it has to outlive each application
// run that uses it. It is filled on the first call and shared afterwards.
AppContext fixture_context() {
    static AssetTable assets = [] {
        AssetTable t;
        for (const auto& [path, content] : fixture_files()) t.add_file(path, content);
        return t;
    }();
    return create_app_context(assets);
}

// Describes the small overlay window as the tests need it: 120 x 30, undecorated, transparent, on
// top and without focus. Its title must differ from the main window's, since the X probe finds
// windows by title.
WindowConfig hud_config() {
    WindowConfig hud;
    hud.label = "hud";
    hud.url = "index.html#hud";
    hud.title = "ZIRV HUD";
    hud.width = 120;
    hud.height = 30;
    hud.resizable = false;
    hud.decorations = false;
    hud.shadow = false;
    hud.transparent = true;
    hud.always_on_top = true;
    hud.skip_taskbar = true;
    hud.focused = false;
    hud.focusable = false;
    hud.visible = true;
    return hud;
}

// Runs the application on this thread and `body` on another; the application ends when the body
// returns. Returns the application's exit code.
int run_with(Builder builder, std::function<void(AppHandle&)> body, AppContext ctx = fixture_context()) {
    // Declared out here so that it can be joined after the application has ended; destroying a
    // std::thread that is still joinable terminates the process.
    std::thread driver;
    // Copied before builder.setup is replaced, since the replacement has to call it.
    auto user_setup = builder.setup;
    // Capturing by reference works because run_application returns before these locals go away.
    builder.setup = [&](AppHandle& app) -> zirv::Status {
        if (user_setup)
            if (zirv::Status s = user_setup(app); !s) return s;
        // Started only after the caller's setup has succeeded. If that fails, no thread exists and
        // the joinable() test below skips the join.
        driver = std::thread([&app, &body] {
            body(app);
            // Reached even when an ASSERT fails in the body, since that merely returns from the
            // body; the application still ends instead of hanging the test.
            app.exit(0);
        });
        return {};
    };
    // Blocks until exit is called, which makes the calling test thread the application's main
    // thread.
    auto r = run_application(std::move(ctx), std::move(builder), {"zirv-test"});
    if (driver.joinable()) driver.join();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : -1;
}

// Runs an async function body in the page and parses its result. A failure is recorded and gives a
// null value, so the caller goes on and its own comparison fails as well.
json eval(std::string_view window, std::string_view script) {
    auto r = evaluate_in_window(window, script);
    EXPECT_TRUE(r.ok()) << script << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? json::parse(*r) : json();
}

// Polls `script` (an async function body) until it returns true. The bound is generous: a busy
// machine can take many seconds to start the web process.
bool eventually(std::string_view window, std::string_view script,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // Calls evaluate_in_window directly, not eval: while a page loads or reloads an error just
        // means "not yet" and must not fail the test.
        auto r = evaluate_in_window(window, script);
        // Compares the JSON text, so a script has to return a real boolean; a truthy 1 would be
        // polled until the limit.
        if (r.ok() && *r == "true") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// The same polling for conditions on the program's side, such as what the X server reports.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

bool page_ready(std::string_view window) {
    // Each part covers a different gap: the document is complete, its module script has run, and
    // the bridge's object is there to be called.
    return eventually(window, "return document.readyState === 'complete' && window.appLoaded === true && "
                              "typeof window.__ZIRV__ === 'object';");
}

// Calls a command from the page: {ok, value}.
json page_invoke(std::string_view window, const std::string& cmd, const std::string& args = "undefined") {
    // The command name is quoted as a string, but `args` is pasted in as a JavaScript expression,
    // so a test can pass "{ eventId: window.statusId }" and have the page fill in the value.
    // Rejections are caught and returned as data, with a flag that tells an Error object from a
    // plain value.
    return eval(window, "try { return { ok: true, value: await window.__ZIRV__.invoke(" + json(cmd).dump() + ", " +
                            args + ") }; } catch (e) { return { ok: false, value: e, isError: e instanceof Error }; }");
}

}  // namespace

TEST(ShellWindows, MainWindowOpensCentredAtItsSizeWithItsMinimum) {
    // An empty builder is enough: the main window comes from the configuration in the context.
    run_with({}, [](AppHandle& app) {
        auto main = app.get_window("main");
        ASSERT_TRUE(main);
        ASSERT_TRUE(page_ready("main"));
        auto size = main->inner_size();
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(size->width, 900u);
        EXPECT_EQ(size->height, 640u);
        EXPECT_TRUE(*main->is_visible());
        auto pos = main->outer_position();
        ASSERT_TRUE(pos.ok());
        // Expects a 1920 x 1080 screen: (1920 - 900) / 2 = 510 across and (1080 - 640) / 2 = 220
        // down, with two pixels of tolerance.
        EXPECT_NEAR(pos->x, (1920 - 900) / 2, 2);
        EXPECT_NEAR(pos->y, (1080 - 640) / 2, 2);
        EXPECT_EQ(eval("main", "return location.href;"), "zirv://localhost/index.html");
        // Cue tones need audio without a click first.
        EXPECT_EQ(eval("main", "const c = new AudioContext(); await c.resume(); return c.state;"), "running");

        // From here on the X server is asked instead of the framework, so a setting that was
        // stored but never applied would show.
        auto facts = zirv::test::x_window_facts("ZIRV");
        ASSERT_TRUE(facts);
        EXPECT_TRUE(facts->has_min_size);
        EXPECT_EQ(facts->min_width, 620);
        EXPECT_EQ(facts->min_height, 460);
        // Depth 24 has no room for alpha; the transparent HUD window is expected at 32.
        EXPECT_EQ(facts->depth, 24) << "the main window is opaque";
        EXPECT_EQ(app.get_window("nope"), nullptr);
    });
}

TEST(ShellAssets, ServesEveryAssetByteForByteAndUnknownPathsAre404) {
    run_with({}, [](AppHandle&) {
        ASSERT_TRUE(page_ready("main"));
        json got = eval("main", R"JS(
            const out = {};
            for (const p of ['/index.html', '/assets/app.js', '/assets/style.css', '/assets/logo.png']) {
              const r = await fetch(p);
              out[p] = { status: r.status, type: r.headers.get('content-type'),
                         bytes: Array.from(new Uint8Array(await r.arrayBuffer())) };
            }
            for (const p of ['/nope.js', '/INDEX.HTML', '/assets/'])
              out[p] = { status: (await fetch(p)).status };
            return out;)JS");
        for (const auto& [path, content] : fixture_files()) {
            // The script above does not fetch this file, so `got` has no entry for it.
            if (path == "/frame.html") continue;
            ASSERT_TRUE(got.contains(path)) << path;
            EXPECT_EQ(got[path]["status"], 200) << path;
            std::string bytes;
            // The page sends the bytes as numbers and they are put together again here. Passing
            // the body as text would change the bytes of logo.png that are not valid UTF-8.
            for (const auto& b : got[path]["bytes"]) bytes += char(b.get<int>());
            EXPECT_EQ(bytes, content) << path;
        }
        EXPECT_EQ(got["/index.html"]["type"], "text/html; charset=utf-8");
        EXPECT_EQ(got["/assets/app.js"]["type"], "text/javascript; charset=utf-8");
        EXPECT_EQ(got["/assets/logo.png"]["type"], "image/png");
        for (const char* missing : {"/nope.js", "/INDEX.HTML", "/assets/"})
            EXPECT_EQ(got[missing]["status"], 404) << missing;
    });
}

TEST(ShellBridge, CommandsAnswerInlineAndAsTasksInAnyOrder) {
    // Holds the "slow" task back until the test has seen the other answers, which makes the order
    // certain without any sleeping.
    std::promise<void> release_slow;
    std::shared_future<void> slow_released = release_slow.get_future().share();
    // Taken before the run because run_with keeps the application on this very thread.
    std::thread::id main_thread = std::this_thread::get_id();
    std::vector<std::string> seen_args;
    Builder b;
    b.invoke_handler = [&](AppHandle& app, Invoke& call) {
        if (call.command == "add") {
            EXPECT_EQ(std::this_thread::get_id(), main_thread) << "inline commands run on the main thread";
            // Written on the main thread and read by the body after an answer to the call has come
            // back.
            seen_args.push_back(call.args_json);
            json a = json::parse(call.args_json);
            call.responder.resolve(json(a.value("a", 0) + a.value("b", 0)).dump());
            return true;
        }
        if (call.command == "fail") {
            call.responder.reject_text("保存に失敗: ディスクがいっぱいです");
            return true;
        }
        if (call.command == "slow" || call.command == "quick") {
            // The command name and the responder are captured by value because the task may run
            // after this handler has returned. The responder sits in a shared_ptr because
            // std::function needs a closure that can be copied.
            app.spawn_task([&, cmd = call.command, r = std::make_shared<Responder>(std::move(call.responder))] {
                // Tasks must leave the main thread free: the "slow" one blocks in wait() while
                // other commands are being answered.
                EXPECT_NE(std::this_thread::get_id(), main_thread);
                if (cmd == "slow") slow_released.wait();
                r->resolve(json(cmd + " done").dump());
            });
            return true;
        }
        return false;
    };
    run_with(std::move(b), [&](AppHandle&) {
        ASSERT_TRUE(page_ready("main"));
        // The "slow" promise is left pending on purpose. "quick" and "add" are awaited one after
        // the other, so `order` must read "quick done", 5 at this point although "slow" was called
        // first.
        EXPECT_EQ(eval("main", R"JS(
            window.order = [];
            window.slow = window.__ZIRV__.invoke('slow').then(v => window.order.push(v));
            window.order.push(await window.__ZIRV__.invoke('quick'));
            window.order.push(await window.__ZIRV__.invoke('add', { a: 2, b: 3 }));
            return window.order;)JS"),
                  json({"quick done", 5}));
        // The checks before this use EXPECT, so this line is reached even when they fail;
        // otherwise the waiting task would never finish.
        release_slow.set_value();
        EXPECT_EQ(eval("main", "await window.slow; return window.order;"), json({"quick done", 5, "slow done"}));

        json failed = page_invoke("main", "fail");
        EXPECT_EQ(failed["ok"], false);
        EXPECT_EQ(failed["value"], "保存に失敗: ディスクがいっぱいです");
        EXPECT_EQ(failed["isError"], false) << "the error value is the plain text";

        json missing = page_invoke("main", "get_setting");
        EXPECT_EQ(missing["value"], "Command get_setting not found");

        EXPECT_EQ(page_invoke("main", "add")["value"], 0);  // no arguments: an empty object
        // The page sent no arguments at all, yet the handler sees an empty object and can parse it
        // like others.
        EXPECT_EQ(seen_args.back(), "{}");
    });
}

TEST(ShellEvents, WorkerThreadEventsReachBothWindowsUntilUnlisten) {
    Builder b;
    b.setup = [](AppHandle& app) -> zirv::Status {
        // Created during setup, so both windows exist before the body starts.
        auto hud = app.create_window(hud_config());
        if (!hud) return zirv::err(hud.error());
        return {};
    };
    run_with(std::move(b), [](AppHandle& app) {
        // One callback serves both events, so `got` shows them in the order of arrival. The ids
        // stay on `window` for the later scripts, which run as separate functions and could not
        // see local variables.
        const std::string listen = R"JS(
            window.got = [];
            const h = window.__ZIRV__.transformCallback(e => window.got.push(e));
            window.statusId = await window.__ZIRV__.invoke('plugin:event|listen',
                { event: 'status', target: { kind: 'Any' }, handler: h });
            window.cueId = await window.__ZIRV__.invoke('plugin:event|listen',
                { event: 'cue', target: { kind: 'Any' }, handler: h });
            return typeof window.statusId === 'number';)JS";
        for (const char* w : {"main", "hud"}) {
            ASSERT_TRUE(page_ready(w)) << w;
            EXPECT_EQ(eval(w, listen), true) << w;
        }
        EXPECT_EQ(eval("hud", "return location.hash;"), "#hud");

        // Emits from a plain thread, neither the main one nor the body's. The join only shows that
        // emit has returned; the page gets the event later, so the arrival is polled.
        std::thread([&app] { EXPECT_TRUE(app.events().emit("status", json("認識中…").dump())); }).join();
        for (const char* w : {"main", "hud"}) {
            ASSERT_TRUE(eventually(w, "return window.got.length === 1;")) << w;
            // Compares the whole object. Its `id` is the number that listen returned in that
            // window, so each page gets its own.
            EXPECT_EQ(eval(w, "return window.got[0];"),
                      (json{{"event", "status"}, {"id", eval(w, "return window.statusId;")}, {"payload", "認識中…"}}))
                << w;
        }

        // Stops "status" in the main window alone; its "cue" listener and both of the HUD's stay.
        EXPECT_EQ(page_invoke("main", "plugin:event|unlisten", "{ event: 'status', eventId: window.statusId }")["ok"],
                  true);
        // That something does not arrive can't be waited for, so "cue" is sent after "status" as
        // an end mark. Once it is there, a "status" still missing in the main window was really
        // withheld.
        std::thread([&app] {
            app.events().emit("status", json("").dump());
            app.events().emit("cue", json("stop").dump());  // marks the end: events arrive in order
        }).join();
        // Main ends with two entries, the first status and the cue. The HUD ends with three, as it
        // also gets the empty status.
        ASSERT_TRUE(eventually("main", "return window.got.length >= 2;"));
        ASSERT_TRUE(eventually("hud", "return window.got.length >= 3;"));
        EXPECT_EQ(eval("main", "return window.got.map(e => e.event + ':' + e.payload);"),
                  json({"status:認識中…", "cue:stop"}));
        EXPECT_EQ(eval("hud", "return window.got.map(e => e.event + ':' + e.payload);"),
                  json({"status:認識中…", "status:", "cue:stop"}));

        // emit reports a payload that is not JSON by returning false.
        EXPECT_FALSE(app.events().emit("status", "{not json"));
    });
}

TEST(ShellEvents, AReloadedPageGetsNoEventsMeantForTheOldOne) {
    run_with({}, [](AppHandle& app) {
        ASSERT_TRUE(page_ready("main"));
        const std::string listen = R"JS(
            window.got = [];
            const h = window.__ZIRV__.transformCallback(e => window.got.push(e.event));
            await window.__ZIRV__.invoke('plugin:event|listen', { event: EVENT, target: { kind: 'Any' }, handler: h });
            return h;)JS";
        auto with_event = [&](const char* ev) {
            std::string s = listen;
            // Replaces the five letters of the placeholder with the quoted event name. The search
            // is case-sensitive, so it passes over the "event" in the command name.
            s.replace(s.find("EVENT"), 5, json(ev).dump());
            return s;
        };
        json first = eval("main", with_event("status"));
        // Returns true so that the script has a result of its own to deliver besides starting the
        // reload.
        eval("main", "location.reload(); return true;");
        // The old document still has `got`, so its absence proves that the new one is there.
        // Waiting for `appLoaded` alone could be satisfied by the page that is about to go.
        ASSERT_TRUE(eventually("main", "return window.got === undefined && window.appLoaded === true;"));
        ASSERT_TRUE(page_ready("main"));
        // This makes the test meaningful: with equal ids, an event sent to the old registration
        // would run the new page's callback and show up in `got`.
        EXPECT_EQ(eval("main", with_event("cue")), first) << "the new document reuses the callback id";
        // Sent first, so that a wrongly delivered "status" would stand in front of "cue" in the
        // list compared below.
        app.events().emit("status", "\"stale\"");
        app.events().emit("cue", "\"stop\"");
        ASSERT_TRUE(eventually("main", "return window.got.length >= 1;"));
        EXPECT_EQ(eval("main", "return window.got;"), json({"cue"}));
    });
}

TEST(ShellEvents, PayloadTextReachesThePageAsLiteralText) {
    // Each text would end a different kind of surrounding: HTML markup, a double-quoted and a
    // single-quoted string, a script element, a template literal. The last one holds a backslash,
    // a quote, a newline and the two Unicode line separators.
    const std::vector<std::string> hostile = {
        "<img src=x onerror=alert(1)>",
        "\"); window.pwned = 1; (\"",
        "'); window.pwned = 1; ('",
        "</script><script>window.pwned = 1</script>",
        "${window.pwned = 1}",
        "\\\"\n\u2028\u2029 end",
    };
    run_with({}, [&](AppHandle& app) {
        ASSERT_TRUE(page_ready("main"));
        // Replaces alert, so that the onerror text in the first payload would set `pwned` like the
        // others if it ever ran. The listener also shows each payload through textContent, as
        // plain text.
        eval("main", R"JS(
            window.alert = () => { window.pwned = 1; };
            window.seen = [];
            const h = window.__ZIRV__.transformCallback(e => {
              document.getElementById('root').textContent = e.payload;
              window.seen.push(e.payload);
            });
            await window.__ZIRV__.invoke('plugin:event|listen', { event: 'transcription', target: { kind: 'Any' }, handler: h });
            return true;)JS");
        for (const auto& text : hostile) app.events().emit("transcription", json(text).dump());
        ASSERT_TRUE(eventually("main", "return window.seen.length === " + std::to_string(hostile.size()) + ";"));
        EXPECT_EQ(eval("main", "return window.seen;"), json(hostile));
        // Events arrive in the order they were sent, so the element shows the last payload.
        EXPECT_EQ(eval("main", "return document.getElementById('root').textContent;"), hostile.back());
        // No img element means that the first payload was never parsed as HTML.
        EXPECT_EQ(eval("main", "return window.pwned === undefined && document.querySelectorAll('img').length === 0;"),
                  true);
    });
}

TEST(ShellBridge, PermissionSetAppliesToEachWindow) {
    Builder b;
    b.invoke_handler = [](AppHandle&, Invoke& call) {
        if (call.command != "app_version") return false;
        call.responder.resolve("\"0.1.2\"");
        return true;
    };
    // Errors are handed back instead of asserted, since setup returns a status; run_with then
    // reports the failed start.
    b.setup = [](AppHandle& app) -> zirv::Status {
        if (auto r = app.create_window(hud_config()); !r) return zirv::err(r.error());
        WindowConfig other;
        other.label = "other";
        other.title = "other";
        other.width = 200;
        other.height = 100;
        if (auto r = app.create_window(other); !r) return zirv::err(r.error());
        // Labels are the key for looking up windows and for permissions, so a second window with
        // the same one must be refused. If it were accepted, the setup itself would fail.
        if (app.create_window(other).ok()) return zirv::err("a second window with one label was accepted");
        return {};
    };
    run_with(std::move(b), [](AppHandle&) {
        for (const char* w : {"main", "hud"}) {
            ASSERT_TRUE(page_ready(w)) << w;
            for (const char* key : {"plugin:process|exit", "plugin:autostart|enable", "plugin:autostart|disable",
                                    "plugin:autostart|is_enabled", "plugin:window|hide"}) {
                json r = page_invoke(w, key, "{}");
                EXPECT_EQ(r["ok"], false) << w << " " << key;
                // The exact text matters: "not found" would also be a failure but would not show
                // that the permission check refused the command.
                EXPECT_EQ(r["value"], "Command " + std::string(key) + " not allowed by ACL") << w;
            }
            // A framework command and one of the application's own, side by side, to show that the
            // refusals above don't come from a bridge that is not working.
            EXPECT_EQ(page_invoke(w, "plugin:app|version", "{}")["value"], "0.1.2") << w;
            EXPECT_EQ(page_invoke(w, "app_version")["value"], "0.1.2") << w;
        }
        ASSERT_TRUE(page_ready("other"));
        json r = page_invoke("other", "plugin:event|listen", "{ event: 'status', target: { kind: 'Any' }, handler: 1 }");
        // The label "other" has no framework permissions, yet the next call succeeds: the
        // application's own commands are open to windows of any label showing its own page.
        EXPECT_EQ(r["value"], "Command plugin:event|listen not allowed by ACL");
        EXPECT_EQ(page_invoke("other", "app_version")["value"], "0.1.2");
    });
}

// Content from anywhere but the application's own pages never runs in a window, so it cannot
// reach the bridge: foreign frames are not loaded and the window does not leave its page.
TEST(ShellBridge, ForeignContentNeverRunsInAWindow) {
    std::vector<std::string> calls;
    Builder b;
    // Accepts whatever command arrives, so that a call from a foreign frame would be recorded
    // whatever its name.
    b.invoke_handler = [&](AppHandle&, Invoke& call) {
        calls.push_back(call.command);
        call.responder.resolve("null");
        return true;
    };
    run_with(std::move(b), [&](AppHandle&) {
        ASSERT_TRUE(page_ready("main"));
        // (A message listener and an await in one evaluated script lose its completion, so the
        // listener is set up in a script of its own.)
        eval("main", R"JS(
            window.msgs = [];
            window.addEventListener('message', e => window.msgs.push(String(e.data)));
            const probe = "<script>parent.postMessage('foreign ran', '*');" +
              "window.webkit.messageHandlers.zirv.postMessage(JSON.stringify({ cmd: 'from_frame', args: {} }));</script>";
            const sources = ['data:text/html,' + encodeURIComponent(probe),
                             URL.createObjectURL(new Blob([probe], { type: 'text/html' })),
                             'https://example.invalid/'];
            for (const src of sources) {
              const f = document.createElement('iframe');
              f.src = src;
              document.body.appendChild(f);
            }
            const inline = document.createElement('iframe');
            inline.srcdoc = probe;
            document.body.appendChild(inline);
            const own = document.createElement('iframe');
            own.src = '/frame.html';
            document.body.appendChild(own);
            return true;)JS");
        // The application's own frame proves that frames can load and that their messages arrive;
        // without it an empty list could just mean a listener that does not work.
        ASSERT_TRUE(eventually("main", "return window.msgs.includes('own frame');")) << "the control frame loads";
        EXPECT_EQ(eval("main", "return window.msgs;"), json({"own frame"}));
        // The message is only put together when the check fails, and then the list has a first
        // element.
        EXPECT_TRUE(calls.empty()) << calls.front();

        eval("main", "location.href = 'https://example.invalid/'; return true;");
        // The address alone would not show whether the page had been loaded anew, so the next line
        // looks for a variable of the running document.
        EXPECT_EQ(eval("main", "return location.href;"), "zirv://localhost/index.html");
        EXPECT_EQ(eval("main", "return window.appLoaded;"), true) << "the page was not replaced";
    });
}

TEST(ShellWindows, HudReadsBackTransparentOnTopUnfocusableAndClickThrough) {
    Builder b;
    b.setup = [](AppHandle& app) -> zirv::Status {
        auto hud = app.create_window(hud_config());
        if (!hud) return zirv::err(hud.error());
        // The status of this call becomes the result of the setup, so a failure here ends the run
        // and is reported by run_with.
        return (*hud)->set_ignore_cursor_events(true);
    };
    run_with(std::move(b), [](AppHandle& app) {
        ASSERT_TRUE(page_ready("hud"));
        auto hud = app.get_window("hud");
        ASSERT_TRUE(hud);
        EXPECT_EQ(hud->inner_size()->width, 120u);
        EXPECT_EQ(hud->inner_size()->height, 30u);
        auto mon = hud->primary_monitor();
        // Two layers: the query itself can fail, or succeed without finding a primary monitor.
        ASSERT_TRUE(mon.ok() && mon->has_value());
        EXPECT_EQ((*mon)->size.width, 1920u);
        EXPECT_EQ((*mon)->size.height, 1080u);
        // Centres the window across the screen: 900 plus half of 120 is 960, half of 1920.
        EXPECT_TRUE(hud->set_position({900, 960}).ok());

        auto f = zirv::test::x_window_facts("ZIRV HUD");
        ASSERT_TRUE(f);
        EXPECT_EQ(f->depth, 32) << "an RGBA visual";
        // The X server lists the window states in no particular order, so each one is searched for
        // by name.
        auto has = [&](const char* s) { return std::find(f->net_wm_state.begin(), f->net_wm_state.end(), s) != f->net_wm_state.end(); };
        EXPECT_TRUE(has("_NET_WM_STATE_ABOVE"));
        EXPECT_TRUE(has("_NET_WM_STATE_SKIP_TASKBAR"));
        // Checked first because a missing hint says nothing about focus; the value counts only
        // when the window has set it.
        EXPECT_TRUE(f->has_input_hint);
        EXPECT_FALSE(f->input) << "the HUD takes no keyboard focus";
        EXPECT_TRUE(f->has_decorations_hint);
        EXPECT_EQ(f->decorations, 0u) << "no decorations";
        EXPECT_EQ(f->input_rectangles, 0) << "an empty input region lets clicks through";

        // The window's own pixels carry alpha: opaque where the page paints, clear elsewhere.
        auto pixel_alpha = [] { return zirv::test::x_window_alpha_at("ZIRV HUD", 60, 15); };
        eval("hud", "document.body.style.background = 'rgb(255, 0, 0)'; return true;");
        // Painting happens some time after the style has changed, so the pixel is polled. The
        // probed point, 60 and 15, is the middle of the 120 x 30 window.
        EXPECT_TRUE(wait_until([&] { return pixel_alpha() == 255; })) << "the page paints into the window";
        // Going back from red also shows that old pixels are cleared, not merely that the window
        // started out empty.
        eval("hud", "document.body.style.background = 'transparent'; return true;");
        EXPECT_TRUE(wait_until([&] { return pixel_alpha() == 0; })) << "nothing shows where the page draws nothing";
    });
}

TEST(ShellWindows, CloseRequestGoesToTheWindowHookWhichCanRefuseIt) {
    std::vector<std::string> closes;
    Builder b;
    b.on_window_event = [&](AppHandle&, Window& w, WindowEvent& ev) {
        if (ev.kind() != WindowEventKind::CloseRequested) return;
        closes.push_back(w.label());
        (void)w.hide();
        // Keeps the window alive. The hook hides it first, so to the user it looks closed while
        // the page goes on running.
        ev.prevent_close();
    };
    run_with(std::move(b), [&](AppHandle& app) {
        ASSERT_TRUE(page_ready("main"));
        // Sends a close request and does not destroy the window itself, so the hook gets to
        // decide.
        ASSERT_TRUE(request_window_close("main").ok());
        auto main = app.get_window("main");
        ASSERT_TRUE(main) << "the window still exists";
        EXPECT_FALSE(*main->is_visible());
        // Also proves that the hook ran exactly once for the one request.
        EXPECT_EQ(closes, std::vector<std::string>{"main"});
        EXPECT_TRUE(main->show().ok());
        EXPECT_TRUE(main->set_focus().ok());
        EXPECT_TRUE(*main->is_visible());
        // The variable was set when the page first loaded, so hiding and showing the window did
        // not replace the document.
        EXPECT_EQ(eval("main", "return window.appLoaded;"), true) << "the page survived";
    });
}

TEST(ShellTray, MenuChoicesAndLeftClicksReachTheHandlers) {
    std::vector<std::string> chosen;
    std::vector<std::string> clicks;
    Builder b;
    b.setup = [&](AppHandle& app) -> zirv::Status {
        TrayOptions t;
        t.id = "main-tray";
        // Read without a check: the context always has to provide the default icon, which
        // app_config_test.cpp verifies.
        t.icon = *app.default_window_icon();
        t.tooltip = "ZIRV — 右Alt長押しで音声入力";
        t.menu = {{"show", "ウィンドウを表示", true}, {"quit", "終了", true}};
        // A left click then goes to on_icon_event instead of opening the menu, which the last
        // checks of this test depend on.
        t.menu_on_left_click = false;
        t.on_menu_event = [&](AppHandle&, const MenuEvent& e) { chosen.push_back(e.id); };
        t.on_icon_event = [&](AppHandle&, const TrayIconEvent& e) {
            clicks.push_back(std::string(e.kind == TrayIconEventKind::Click ? "click" : "other") +
                             (e.button == MouseButton::Left ? " left" : " other") +
                             (e.state == MouseButtonState::Up ? " up" : " down"));
        };
        // The options are passed by value, so `t` is still complete for the second attempt, which
        // must fail because of the repeated id.
        if (zirv::Status s = app.create_tray(t); !s) return s;
        if (app.create_tray(t).ok()) return zirv::err("a second tray icon with one id was accepted");
        return {};
    };
    run_with(std::move(b), [&](AppHandle&) {
        EXPECT_TRUE(activate_tray_item("main-tray", "show").ok());
        EXPECT_TRUE(activate_tray_item("main-tray", "quit").ok());
        // An unknown item and an unknown tray are both reported as errors. The exact list below
        // shows that neither reached the menu handler.
        EXPECT_FALSE(activate_tray_item("main-tray", "other").ok());
        EXPECT_FALSE(activate_tray_item("no-tray", "show").ok());
        EXPECT_EQ(chosen, (std::vector<std::string>{"show", "quit"}));
        // This desktop has no status-notifier host, so the icon is a classic tray icon, which
        // reports clicks (it appears once the indicator has looked for a host).
        EXPECT_TRUE(wait_until([] { return click_tray_icon("main-tray").ok(); }));
        // The polling stops at the first click that succeeds, so one entry is expected; attempts
        // made before the icon was there must leave no trace.
        EXPECT_EQ(clicks, std::vector<std::string>{"click left up"});
        EXPECT_EQ(chosen.size(), 2u) << "a left click does not choose a menu item";
    });
}

TEST(ShellTestHooks, SocketDrivesTheRunningProgram) {
    if (!test_hooks_built()) GTEST_SKIP() << "built without ZIRV_TEST_HOOKS";
    // The process id keeps test programs that run at the same time from sharing one socket.
    std::string path = (std::filesystem::temp_directory_path() / ("zirv-shell-hook-" + std::to_string(getpid()))).string();
    // Has to be set before the application starts, and is taken away at the end so that later
    // tests in this process run without the socket.
    setenv("ZIRV_TEST_HOOK_SOCKET", path.c_str(), 1);
    Builder b;
    b.invoke_handler = [](AppHandle&, Invoke& call) {
        if (call.command != "echo") return false;
        call.responder.resolve(call.args_json);
        return true;
    };
    run_with(std::move(b), [&](AppHandle&) {
        ASSERT_TRUE(page_ready("main"));
        auto client = TestHookClient::connect(path);
        ASSERT_TRUE(client.ok()) << client.error();
        // Results come back as JSON text, so the number 2 is the string "2".
        EXPECT_EQ(*client->eval("main", "return 1 + 1;"), "2");
        EXPECT_EQ(*client->invoke("main", "echo", R"({"text":"日本語"})"), R"({"text":"日本語"})");
        auto refused = client->invoke("main", "plugin:process|exit", "{}");
        ASSERT_FALSE(refused.ok());
        // The error is JSON text too, a quoted string, which is why the expected message goes
        // through dump().
        EXPECT_EQ(refused.error(), json("Command plugin:process|exit not allowed by ACL").dump());
        EXPECT_FALSE(client->eval("nope", "return 1;").ok());
        auto thrown = client->eval("main", "throw new Error('boom');");
        ASSERT_FALSE(thrown.ok());
        EXPECT_NE(thrown.error().find("boom"), std::string::npos);
        // Fields of the wrong type are refused, and the program and the connection carry on.
        for (const char* odd : {R"({"script":"return 1;","window":5})", R"({"tray":"main-tray","click":"yes"})"})
            EXPECT_FALSE(client->request(odd).ok()) << odd;
        // Uses the same client as the refused requests, so it fails if one of them closed the
        // connection.
        EXPECT_EQ(*client->eval("main", "return 3;"), "3");
    });
    unsetenv("ZIRV_TEST_HOOK_SOCKET");
}

// The page that the build embeds, in the framework's windows: the fragment chooses the view.
TEST(ShellEmbeddedPage, FragmentChoosesTheViewInRealWindows) {
    if (embedded_assets().find("/index.html") == nullptr) GTEST_SKIP() << "no page was built into this program";
    Builder b;
    b.setup = [](AppHandle& app) -> zirv::Status {
        if (auto r = app.create_window(hud_config()); !r) return zirv::err(r.error());
        // Two near misses of "#hud", one in capitals and one with a letter more. Both must show
        // the main view, so the page has to compare the whole fragment and its case.
        for (auto [label, url] : {std::pair{"upper", "index.html#HUD"}, std::pair{"longer", "index.html#hudx"}}) {
            WindowConfig w;
            w.label = label;
            w.url = url;
            w.title = label;
            w.width = 700;
            w.height = 500;
            if (auto r = app.create_window(w); !r) return zirv::err(r.error());
        }
        return {};
    };
    run_with(
        std::move(b),
        [](AppHandle&) {
            // page_ready can't be used here: it waits for `appLoaded`, which the fixture's script
            // sets and the built page need not.
            const char* loaded = "return document.readyState === 'complete' && typeof window.__ZIRV__ === 'object';";
            for (const char* w : {"main", "hud", "upper", "longer"}) ASSERT_TRUE(eventually(w, loaded)) << w;
            // The class is put on the body by the page's own script, which may run after the
            // document counts as complete, so it is polled.
            ASSERT_TRUE(eventually("hud", "return document.body.classList.contains('hud-body');"));
            for (const char* w : {"main", "upper", "longer"}) {
                // Waits until the view has been drawn. Checked too early, the missing class on the
                // next line would prove nothing.
                ASSERT_TRUE(eventually(w, "return document.getElementById('root').childElementCount > 0;")) << w;
                EXPECT_EQ(eval(w, "return document.body.classList.contains('hud-body');"), false) << w;
            }
            // Every file the page refers to is served.
            json missing = eval("main", R"JS(
                const refs = [...document.querySelectorAll('script[src], link[href], img[src]')]
                  .map(e => e.getAttribute('src') || e.getAttribute('href'));
                const bad = [];
                for (const r of refs) if ((await fetch(r)).status !== 200) bad.push(r);
                return bad;)JS");
            // The script collects references that were not answered with 200, so a failure lists
            // the files concerned.
            EXPECT_EQ(missing, json::array());
        },
        create_app_context(embedded_assets()));
}
