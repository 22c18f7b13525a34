/*
 * Drives the bridge between page and program without a window or a display. A call goes through
 * the fixture into the bridge, which checks permission and arguments, runs the handler or a
 * framework command and answers through a responder; events come back as a list of deliveries that
 * the tests inspect. The listeners live in the bridge between calls and belong to one document of
 * one window, so the order of calls within a test matters. The last tests cover the reading of raw
 * page messages and the script that gives the page its API.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "shell/bridge.h"

using namespace zirv::shell;
using nlohmann::json;

namespace {

// Answers as the page would see them.
struct Answer {
    // Kept apart from `ok` so that a test can tell a call still waiting from one that was refused.
    bool done = false;
    bool ok = false;
    std::string json;
};

// Stores the answer in the caller's struct. `done` is looked at before it is overwritten, so a
// second answer for the same call fails the test.
Responder responder_into(Answer& a) {
    return Responder([&a](bool ok, std::string j) {
        EXPECT_FALSE(a.done) << "answered twice";
        a = {true, ok, std::move(j)};
    });
}

// Stands in for the running application. Tasks and main-thread work run at once on the calling
// thread, so nothing here has to wait; windows and trays are refused. The context is the real one,
// so the permissions under test are the program's own.
class FakeApp : public AppHandle {
public:
    FakeApp() : ctx(create_app_context(assets)) {}
    const AppContext& context() const override { return ctx; }
    const std::vector<std::string>& args() const override { return argv; }
    std::shared_ptr<Window> get_window(std::string_view) override { return nullptr; }
    zirv::Result<std::shared_ptr<Window>> create_window(const WindowConfig&) override { return zirv::err("no"); }
    zirv::Status create_tray(TrayOptions) override { return zirv::err("no"); }
    std::optional<Image> default_window_icon() const override { return std::nullopt; }
    // Needs `sink` to be set first. The tests here leave it null and emit through the bridge
    // instead.
    zirv::EventSink& events() override { return *sink; }
    void exit(int) override {}
    bool run_on_main(std::function<void()> fn) override { fn(); return true; }
    void spawn_task(std::function<void()> fn) override { fn(); }
    zirv::EventSink* sink = nullptr;

protected:
    const std::map<std::type_index, std::any>& managed() const override { return state; }

public:
    // Has to stay above `ctx`: members are built in the order they are declared, and the context
    // is created from this table and keeps its address.
    AssetTable assets;
    AppContext ctx;
    std::vector<std::string> argv;
    std::map<std::type_index, std::any> state;
};

class BridgeTest : public ::testing::Test {
protected:
    // Runs after all members have been built, so the handlers are put into `builder` when the
    // bridge already exists.
    BridgeTest() {
        builder.invoke_handler = [this](AppHandle&, Invoke& call) {
            // Recorded before anything else happens, so an empty `seen` proves that the handler
            // was not reached.
            seen.push_back(call.command + " " + call.args_json + " @" + call.window_label);
            if (call.command == "echo") {
                call.responder.resolve(call.args_json);
                return true;
            }
            if (call.command == "fails") {
                call.responder.reject_text("保存に失敗: disk full");
                return true;
            }
            if (call.command == "later") {
                // Taking the responder out leaves the call open after the handler has returned;
                // the test answers it later, or drops it by assigning a new one.
                parked = std::move(call.responder);
                return true;
            }
            // False means that the handler does not know the command, which the bridge turns into
            // the "not found" error.
            return false;
        };
        // Framework commands are looked up by their full name in a table of their own and don't
        // pass through invoke_handler.
        builder.plugin_commands["plugin:updater|check"] = [](AppHandle&, Invoke& call) { call.responder.resolve("null"); };
    }

    // Sends one call the way a page would. Unless a test says otherwise, it comes from the main
    // window and from the application's own page.
    Answer call(std::string cmd, std::string args, std::string window = "main", bool local = true,
                std::string page = "") {
        Answer a;
        // Derives one fixed document per window, such as "page-of-main", so that repeated calls
        // count as the same page and keep their listeners. It has to run before `window` is moved
        // from below.
        if (page.empty()) page = "page-of-" + window;
        bridge.handle(app, {std::move(cmd), std::move(args), std::move(window), std::move(page), local},
                      responder_into(a));
        return a;
    }

    FakeApp app;
    Builder builder;
    std::vector<Delivery> delivered;
    // Declared after `app` and `builder` because its initializer uses both. The callback appends,
    // so a test that counts deliveries clears the list between emits.
    Bridge bridge{app.ctx.permissions, builder, [this](std::vector<Delivery> d) {
                      delivered.insert(delivered.end(), d.begin(), d.end());
                  }};
    std::vector<std::string> seen;
    Responder parked;
};

}  // namespace

TEST_F(BridgeTest, OwnCommandsReachTheHandlerAndAnswerOnce) {
    Answer a = call("echo", R"({"x":[1,"二"]})");
    EXPECT_TRUE(a.done && a.ok);
    EXPECT_EQ(a.json, R"({"x":[1,"二"]})");

    a = call("fails", "{}", "hud");
    EXPECT_TRUE(a.done);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(json::parse(a.json), "保存に失敗: disk full");  // the plain text as a JSON string

    // Command names are case-sensitive: "echo" exists, "Echo" does not.
    a = call("Echo", "{}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(json::parse(a.json), "Command Echo not found");

    // Any window label may call own commands from the application's own page, none from elsewhere.
    EXPECT_TRUE(call("echo", "{}", "other").ok);
    seen.clear();
    // The fourth argument marks the call as coming from a foreign page. The earlier calls have
    // filled `seen`, hence the clear before it.
    a = call("echo", "{}", "main", false);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(json::parse(a.json), "Command echo not allowed by ACL");
    EXPECT_TRUE(seen.empty()) << "a foreign page must not reach the handler";
}

TEST_F(BridgeTest, ParkedCallsAnswerLaterAndDroppedOnesStillAnswer) {
    Answer a = call("later", "{}");
    EXPECT_FALSE(a.done);
    parked.resolve("\"done\"");
    EXPECT_TRUE(a.done && a.ok);
    EXPECT_EQ(a.json, "\"done\"");
    parked.resolve("\"again\"");  // ignored: one answer per call

    Answer b = call("later", "{}");
    // Destroying the last unanswered responder has to reject the call, or the page's promise would
    // stay pending for good.
    parked = Responder();  // dropped without an answer
    EXPECT_TRUE(b.done);
    EXPECT_FALSE(b.ok);

    Answer c = call("later", "{}");
    // A reply is checked to be JSON before it goes out, so this resolve arrives as a failure.
    parked.resolve("{not json");
    EXPECT_TRUE(c.done);
    EXPECT_FALSE(c.ok) << "a broken reply must not look like success";
}

TEST_F(BridgeTest, FrameworkCommandsAreCheckedBeforeTheyRun) {
    for (const char* window : {"main", "hud"}) {
        Answer a = call("plugin:process|exit", R"({"code":0})", window);
        EXPECT_FALSE(a.ok);
        // The refusal names the permission and not a missing command, so the check comes before
        // the lookup.
        EXPECT_EQ(json::parse(a.json), "Command plugin:process|exit not allowed by ACL");
        a = call("plugin:autostart|enable", "{}", window);
        EXPECT_EQ(json::parse(a.json), "Command plugin:autostart|enable not allowed by ACL");
    }
    EXPECT_TRUE(call("plugin:updater|check", "{}", "hud").ok);
    // The same command has just succeeded for "hud"; framework commands are granted by window
    // label, and "other" has no grant.
    Answer a = call("plugin:updater|check", "{}", "other");
    EXPECT_EQ(json::parse(a.json), "Command plugin:updater|check not allowed by ACL");
    a = call("plugin:app|version", "{}", "main");
    // Answered by the bridge from the package data in the context; the fixture registers no
    // handler for it.
    EXPECT_EQ(a.json, "\"0.1.2\"");
    a = call("plugin:path|join", "{}", "main");  // granted, but this framework has no such command
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(json::parse(a.json), "Command plugin:path|join not found");
}

TEST_F(BridgeTest, EventsReachOnlyTheirListenersAsData) {
    // Two windows listen to "status" and one also to "cue", each with its own handler number, so
    // the emit below must pick two of three listeners and keep the numbers apart.
    Answer m = call("plugin:event|listen", R"({"event":"status","target":{"kind":"Any"},"handler":7})", "main");
    Answer h = call("plugin:event|listen", R"({"event":"status","target":{"kind":"Any"},"handler":3})", "hud");
    Answer other = call("plugin:event|listen", R"({"event":"cue","target":{"kind":"Any"},"handler":4})", "hud");
    ASSERT_TRUE(m.ok && h.ok && other.ok);
    uint64_t main_id = json::parse(m.json).get<uint64_t>();
    EXPECT_NE(main_id, json::parse(h.json).get<uint64_t>());

    // dump() makes this a valid JSON string. The bridge has to hand it on unchanged, as data,
    // whatever the text looks like.
    const std::string hostile = json("<img src=x onerror=alert(1)>\"');").dump();
    EXPECT_TRUE(bridge.emit("status", hostile));
    ASSERT_EQ(delivered.size(), 2u);
    for (const auto& d : delivered) {
        EXPECT_EQ(d.event, "status");
        EXPECT_EQ(d.payload_json, hostile);
        EXPECT_EQ(d.handler, d.window_label == "main" ? 7u : 3u);
    }
    // The order of deliveries between windows is left open, so the one for main is found by its
    // label.
    EXPECT_EQ(delivered[0].window_label == "main" ? delivered[0].event_id : delivered[1].event_id, main_id);

    delivered.clear();
    // Needs the id that listen returned, together with the event name and the window that
    // registered it.
    EXPECT_TRUE(call("plugin:event|unlisten", R"({"event":"status","eventId":)" + std::to_string(main_id) + "}", "main").ok);
    EXPECT_TRUE(bridge.emit("status", "\"\""));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].window_label, "hud");

    delivered.clear();
    // A payload that is not JSON is refused as a whole: false comes back and no listener hears of
    // it.
    EXPECT_FALSE(bridge.emit("status", "{broken"));
    EXPECT_TRUE(bridge.emit("history-changed", ""));  // no payload: null, and nobody listens
    EXPECT_TRUE(delivered.empty());

    bridge.listeners().clear("hud");  // the page was reloaded
    EXPECT_TRUE(bridge.emit("cue", "\"start\""));
    EXPECT_TRUE(delivered.empty());
}

TEST_F(BridgeTest, ANewDocumentInAWindowStartsWithoutTheOldListeners) {
    // The last argument names the document. Leaving out the target is accepted as well.
    ASSERT_TRUE(call("plugin:event|listen", R"({"event":"status","handler":1})", "main", true, "first").ok);
    EXPECT_TRUE(bridge.emit("status", "1"));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].page, "first") << "deliveries name the document they are for";

    // The page was reloaded: its first call comes from another document.
    delivered.clear();
    ASSERT_TRUE(call("plugin:event|listen", R"({"event":"cue","handler":1})", "main", true, "second").ok);
    EXPECT_TRUE(bridge.emit("status", "2"));
    EXPECT_TRUE(delivered.empty()) << "the old document's listener is gone";
    EXPECT_TRUE(bridge.emit("cue", "\"stop\""));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].page, "second");
    // One and not two: the "status" listener went when the first call from "second" arrived, and
    // "cue" was added after that.
    EXPECT_EQ(bridge.listeners().count("main"), 1u);
    // Calls from the same document keep its listeners.
    EXPECT_TRUE(call("echo", "{}", "main", true, "second").ok);
    EXPECT_EQ(bridge.listeners().count("main"), 1u);
}

TEST_F(BridgeTest, EventCommandArgumentErrors) {
    struct Case {
        const char* cmd;
        const char* args;
        const char* error;
    } cases[] = {
        {"plugin:event|listen", R"({"target":{"kind":"Any"},"handler":1})",
         "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"},
        {"plugin:event|listen", R"({"event":"status","target":{"kind":"Any"}})",
         "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key handler"},
        {"plugin:event|listen", R"({"event":"a b","handler":1})",
         "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
        {"plugin:event|unlisten", R"({"event":"status"})",
         "invalid args `eventId` for command `plugin:event|unlisten`: command plugin:event|unlisten missing required key eventId"},
    };
    for (const auto& c : cases) {
        Answer a = call(c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.args;
        // The text is pinned to the letter, including which key it names, because the page
        // receives it as the error value.
        EXPECT_EQ(json::parse(a.json), c.error);
    }
    Answer a = call("plugin:event|listen", R"({"event":"status","handler":"1"})");
    EXPECT_FALSE(a.ok);
    // Covers the whole test: neither this call nor a refused one from the table above left a
    // listener behind.
    EXPECT_EQ(bridge.listeners().count("main"), 0u);
}

TEST_F(BridgeTest, PageEmitsReachAllOrOneWindow) {
    call("plugin:event|listen", R"({"event":"ping","handler":1})", "main");
    call("plugin:event|listen", R"({"event":"ping","handler":2})", "hud");
    // The sending window is a listener too and gets its own event, which makes two deliveries.
    EXPECT_TRUE(call("plugin:event|emit", R"({"event":"ping","payload":{"n":1}})", "hud").ok);
    EXPECT_EQ(delivered.size(), 2u);
    delivered.clear();
    // Both windows listen to "ping", but the target names one label. With no payload given, the
    // listener receives null.
    EXPECT_TRUE(call("plugin:event|emit_to", R"({"target":{"kind":"AnyLabel","label":"hud"},"event":"ping"})", "main").ok);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].window_label, "hud");
    EXPECT_EQ(delivered[0].payload_json, "null");
}

namespace {

// `levels` arrays, one inside the other, around `inner`.
std::string nested(size_t levels, std::string_view inner = "") {
    // nested(2, "x") gives "[[x]]". The inner text goes in as it is, so it may hold a string made
    // of brackets, which must not count as nesting.
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

}  // namespace

// Arguments reach the handler as the page wrote them; nesting deeper than the reader's budget is
// an argument error of the key that holds it, before anything walks it.
TEST_F(BridgeTest, ArgumentsNestedDeeperThanTheBudgetAreRefusedAsTheirKey) {
    // The budget counts from the value of a key: exactly kArgumentNesting levels pass and one more
    // is refused. The error names the top-level key, so arrays below "deep" and "k" are reported
    // as `deep`. A key given twice is no error and reaches the handler untouched.
    struct Case {
        std::string args;
        const char* error;  // null: reaches the handler
    } cases[] = {
        {R"({"a":1,"a":2})", nullptr},
        {R"({"x":)" + nested(kArgumentNesting) + "}", nullptr},
        {R"({"x":)" + nested(kArgumentNesting + 1) + "}",
         "invalid args `x` for command `echo`: recursion limit exceeded"},
        {R"({"ok":{"a":[1,2]},"deep":{"k":)" + nested(100000, R"("]}[{")") + R"(},"later":)" + nested(200) + "}",
         "invalid args `deep` for command `echo`: recursion limit exceeded"},
        // Arguments that are no object name no argument: every command reads them as none.
        {nested(100000), nullptr},
    };
    for (const auto& c : cases) {
        seen.clear();
        Answer a = call("echo", c.args);
        ASSERT_TRUE(a.done);
        if (!c.error) {
            EXPECT_TRUE(a.ok) << a.json;
            ASSERT_EQ(seen.size(), 1u);
            // Compares the full text, so arguments that were parsed and written out again would
            // fail, for instance by losing the repeated "a".
            EXPECT_EQ(seen[0], "echo " + c.args + " @main");
            continue;
        }
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(json::parse(a.json), c.error);
        EXPECT_TRUE(seen.empty()) << "the handler must not see them";
    }
    // The framework's own commands are refused alike; a denied command still says so first.
    Answer a = call("plugin:event|emit", R"({"event":"e","payload":)" + nested(100000) + "}");
    EXPECT_EQ(json::parse(a.json), "invalid args `payload` for command `plugin:event|emit`: recursion limit exceeded");
    a = call("plugin:process|exit", R"({"code":)" + nested(100000) + "}");
    // Permission is checked ahead of the arguments, so a denied command does not report how they
    // are nested.
    EXPECT_EQ(json::parse(a.json), "Command plugin:process|exit not allowed by ACL");
}

// An empty `read` means that the whole message is refused. A missing or non-string "cmd" does
// that, while a missing or non-string "page" becomes "" and missing "args" become "{}". As the
// last occurrence counts, "cmd":"a" followed by "cmd":null is refused.
TEST(PageMessage, TheArgumentsStayTheTextThePageSent) {
    struct Case {
        std::string text;
        std::optional<PageMessage> read;
    } cases[] = {
        {R"({"cmd":"submit_report","page":"p1","args":{"report":{"message":"first","message":"second"}}})",
         PageMessage{"submit_report", "p1", R"({"report":{"message":"first","message":"second"}})"}},
        // Blanks anywhere, escapes in keys and values, strings that hold brackets and quotes.
        {" {\n \"c\\u006dd\" : \"echo\\n\" , \"args\" : [ \"]}\\\"{[\" , { } ] , \"page\":\"p\" }\n",
         PageMessage{"echo\n", "p", R"([ "]}\"{[" , { } ])"}},
        // Every blank JSON knows, alone wherever the message's own scan has to step over one, and
        // ending a bare value.
        {"\r{\r\"cmd\"\r:\r\"a\"\r,\r\"page\"\r:\r\"p\"\r,\r\"args\"\r:\rnull\r}\r", PageMessage{"a", "p", "null"}},
        {"\t{\t\"cmd\"\t:\t\"a\"\t,\t\"page\"\t:\t\"p\"\t,\t\"args\"\t:\t12\t}\t", PageMessage{"a", "p", "12"}},
        {"\n{\n\"args\"\n:\ntrue\n,\n\"cmd\"\n:\n\"a\"\n}\n", PageMessage{"a", "", "true"}},
        // A byte order mark is no blank: the page never writes one, and its own JSON.parse refuses
        // one, at the start as anywhere else.
        {"\xEF\xBB\xBF{\"cmd\":\"a\",\"args\":{}}", std::nullopt},
        {"{\"cmd\":\"a\",\xEF\xBB\xBF\"args\":{}}", std::nullopt},
        {R"({"cmd":"a","args":null})", PageMessage{"a", "", "null"}},
        {R"({"cmd":"a","page":5})", PageMessage{"a", "", "{}"}},
        // The message's own keys given twice count with their last occurrence.
        {R"({"cmd":"a","args":{"x":1},"cmd":"b","args":{"y":2}})", PageMessage{"b", "", R"({"y":2})"}},
        {R"({"other":)" + nested(100000) + R"(,"cmd":"a","args":)" + nested(100000) + "}",
         PageMessage{"a", "", nested(100000)}},
        {R"({"cmd":5,"args":{}})", std::nullopt},
        {R"({"page":"p","args":{}})", std::nullopt},
        {R"({"cmd":"a","cmd":null})", std::nullopt},
        {R"(["cmd","a"])", std::nullopt},
        {R"({"cmd":"a","args":{"x":1,}})", std::nullopt},
        {R"({"cmd":"a"} {})", std::nullopt},
        {"{\"cmd\":\"\xff\"}", std::nullopt},
        {"", std::nullopt},
        {nested(100000), std::nullopt},
        // JSON text holds no NUL byte: nothing after one is dropped unread.
        {std::string(R"({"cmd":"a","args":{}})") + '\0' + "garbage", std::nullopt},
        {std::string(R"({"cmd":"a","args":{}})") + '\0', std::nullopt},
        {std::string(R"({"cmd":"a","args":{}}  )") + '\0' + R"({"cmd":"b"})", std::nullopt},
    };
    for (const auto& c : cases) {
        // Cut short because some of the texts are hundreds of thousands of characters long.
        SCOPED_TRACE(c.text.substr(0, 120));
        auto read = read_page_message(c.text);
        // Must stop the test on a mismatch: the lines below read both optionals after testing only
        // one.
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (!read) continue;
        EXPECT_EQ(read->command, c.read->command);
        EXPECT_EQ(read->page, c.read->page);
        EXPECT_EQ(read->args_json, c.read->args_json);
    }
}

TEST(PageRuntime, NamesTheHandlerAndExposesTheApi) {
    std::string s = page_runtime_script("zirv");
    EXPECT_NE(s.find("messageHandlers['zirv']"), std::string::npos);
    // The script is a template, and no placeholder may be left once the name has been filled in.
    EXPECT_EQ(s.find("@HANDLER@"), std::string::npos);
    for (const char* name : {"invoke", "transformCallback", "unregisterCallback", "__ZIRV__"})
        EXPECT_NE(s.find(name), std::string::npos) << name;
}
