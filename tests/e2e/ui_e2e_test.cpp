// The web UI in the real program under the test desktop: the main window in every theme and
// language (with screenshots), the setup panel installing the engine and a model from fake
// download hosts, the settings and history panels, and the account and report panels against a
// fake web service. The update box's install and restart has a test file of its own.
//
// Screenshots go to $ZIRV_UI_SHOTS (default /tmp/zirv-ui-shots) for a person to look at; the
// tests themselves assert through the page's DOM.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "download/zip_fixture.h"
#include "e2e/ui_page.h"
#include "history/history.h"
#include "report/report.h"
#include "support/fake_http.h"

namespace fs = std::filesystem;
using njson = nlohmann::json;
using namespace zirv;
using namespace zirv::test;

namespace {

// The data-tab ids in the order the page draws its tabs. The shell test pairs them by index with
// the captions of a ShellCase, so a new tab needs an entry here and a caption at the same place in
// every row of kShellCases.
const std::vector<std::string> kTabIds = {"home", "settings", "history", "report", "setup", "account"};

// The application folder with settings and a stand-in engine and model, so the window stays on
// the home tab.
void prepare_ready_home(const fs::path& home, const Settings& settings) {
    const fs::path app = home / ".zirv";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "models");
    // Overwriting lets this run again on a home that already has an engine; without the option
    // copy_file reports an error when the target exists.
    fs::copy_file(ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli", app / "bin" / "whisper-cli",
                  fs::copy_options::overwrite_existing);
    // The file name follows settings.model, so the model on disk is the one the settings ask for.
    // Each of these streams is a temporary that closes at the end of its statement, so the files
    // are complete before a caller starts the program.
    std::ofstream(app / "models" / ("ggml-" + settings.model + ".bin")) << "model";
    std::ofstream(app / "settings.json") << settings_json(settings);
}

// Parses without exceptions: a missing, empty or half-written file gives a discarded value, which
// compares unequal to real JSON. A caller can therefore poll with ==, while value() on the result
// needs the file to hold an object.
njson read_json_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return njson::parse(s.str(), nullptr, false);
}

// ---- issue: the main window shell in every theme and language ------------------------------

struct ShellCase {
    // Goes into the settings, and is then expected back both as the root's data-theme and as its
    // computed color-scheme.
    const char* theme;
    const char* lang;
    // Captions in the order of kTabIds, one for each id; the first is also what the test waits for
    // to know that the language is applied.
    std::vector<std::string> tabs;
    const char* pill;
    const char* last_label;
    // The text expected on the key cap of the home card's hint, or null where the test asks no
    // more than that the cap has some text.
    const char* key_cap;
};

// Two themes times three languages. The pair of rows for one language differs in the theme alone,
// since captions do not depend on it.
const ShellCase kShellCases[] = {
    {"dark", "ja", {"ホーム", "設定", "履歴", "報告", "モデル", "アカウント"}, "待機", "最後の認識", nullptr},
    {"light", "ja", {"ホーム", "設定", "履歴", "報告", "モデル", "アカウント"}, "待機", "最後の認識", nullptr},
    {"dark", "en", {"Home", "Settings", "History", "Report", "Models", "Account"}, "Idle", "Last transcription",
     "Right Alt"},
    {"light", "en", {"Home", "Settings", "History", "Report", "Models", "Account"}, "Idle",
     "Last transcription", "Right Alt"},
    {"dark", "zh", {"主页", "设置", "历史", "反馈", "模型", "账户"}, "待机", "最近一次识别", nullptr},
    {"light", "zh", {"主页", "设置", "历史", "反馈", "模型", "账户"}, "待机", "最近一次识别", nullptr},
};

// Each case gets a fresh home and its own program run, with theme and language set through the
// stored file before the start, so it also shows that start-up applies the record. An ASSERT that
// fails in the loop ends the whole test, not just that case.
TEST(UiShell, TitleBarTabsAndHomeCardInEveryThemeAndLanguage) {
    for (const ShellCase& c : kShellCases) {
        SCOPED_TRACE(std::string(c.theme) + "/" + c.lang);
        TempHome home;
        Settings s = default_settings();
        s.theme = c.theme;
        s.ui_language = c.lang;
        prepare_ready_home(home.path, s);
        auto ui = UiProgram::start(home_options(home.path));
        ASSERT_TRUE(ui) << "the program did not come up";

        // The page has taken the stored record: its language is on the tabs, its theme on the root.
        ASSERT_TRUE(ui->wait_js("document.querySelectorAll('.tabs button')[0]?.textContent === " +
                                njson(c.tabs[0]).dump() + " && document.documentElement.dataset.theme === " +
                                njson(c.theme).dump()))
            << ui->js("return document.body.innerText;");
        // Everything is read in one script, so the values belong to the same moment of the page.
        // The checks below then work on this copy.
        const njson page = ui->js(R"JS(
            const img = document.querySelector('.titlebar .brand img');
            return {
              brand: document.querySelector('.titlebar .brand span')?.textContent,
              logo: img ? [img.width, img.height, img.complete && img.naturalWidth > 0] : null,
              pill: document.querySelector('.titlebar .status')?.textContent,
              tabs: [...document.querySelectorAll('.tabs button')].map(b => [b.dataset.tab, b.textContent]),
              active: [...document.querySelectorAll('.tabs button.active')].map(b => b.dataset.tab),
              last: document.querySelector('.home .last.card .last-label')?.textContent,
              kbd: document.querySelector('.home .hint kbd')?.textContent,
              hint_markup_free: document.querySelector('.home .hint')?.children.length,
              theme: document.documentElement.dataset.theme,
              scheme: getComputedStyle(document.documentElement).colorScheme,
            };)JS");
        EXPECT_EQ(page["brand"], "ZIRV");
        // The third element separates a drawn logo from a broken one: an image that failed to load
        // also counts as complete, but its naturalWidth is 0.
        EXPECT_EQ(page["logo"], njson::array({26, 26, true})) << "logo at 26 x 26, loaded";
        EXPECT_EQ(page["pill"], c.pill);
        njson tabs = njson::array();
        // As tabs is an array, each braced pair of strings is appended as a two-element array,
        // such as ["home","Home"], the same shape as the [dataset.tab, textContent] pairs from the
        // page. The comparison so covers ids, captions and order at once.
        for (size_t i = 0; i < kTabIds.size(); ++i) tabs.push_back({kTabIds[i], c.tabs[i]});
        EXPECT_EQ(page["tabs"], tabs);
        EXPECT_EQ(page["active"], njson::array({"home"}));
        EXPECT_EQ(page["last"], c.last_label);
        // Checked first because get<std::string>() throws on any other type, for example when the
        // hint has no kbd element.
        ASSERT_TRUE(page["kbd"].is_string());
        EXPECT_FALSE(page["kbd"].get<std::string>().empty());
        if (c.key_cap) {
            EXPECT_EQ(page["kbd"], c.key_cap);
        }
        // children counts elements and not text, so 1 means the kbd alone: a caption that brought
        // markup of its own into the hint would raise it.
        EXPECT_EQ(page["hint_markup_free"], 1) << "the hint holds the key cap as its only element";
        EXPECT_EQ(page["theme"], c.theme);
        EXPECT_EQ(page["scheme"], c.theme);

        EXPECT_TRUE(ui->shot(std::string("shell-") + c.theme + "-" + c.lang));
    }
}

// ---- issue: the setup panel installs the engine and a model --------------------------------

// Only engine builds whose archive digest the program carries are offered; without the CPU one
// the card says how the engine is provided instead.
TEST(UiSetup, EngineActionsAreOfferedOnlyForPinnedArchives) {
    // One home and one set of pins, with what the engine step must then show. The two pins are
    // handed to the program through its environment.
    struct Case {
        const char* name;
        bool engine_installed;
        const char* cpu_pin;
        const char* gpu_pin;
        bool cpu_button, gpu_button, source_note;
    };
    // Has the length of a SHA-256 digest in hex. No button is clicked in this test, so it need not
    // match an archive. The rows below keep pointers into this string, so it has to outlive them
    // and stay unchanged.
    const std::string pin(64, 'a');
    const Case cases[] = {
        {"build from source, no engine", false, "", "", false, false, true},
        {"build from source, engine built", true, "", "", false, false, false},
        {"CPU archive pinned", false, pin.c_str(), "", true, false, false},
        {"GPU archive pinned", true, pin.c_str(), pin.c_str(), false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        // This puts a model and settings in place as well as the engine; the other rows start from
        // a home without any of them.
        if (c.engine_installed) prepare_ready_home(home.path, default_settings());
        ProgramOptions options = home_options(home.path);
        options.env["ZIRV_TEST_ENGINE_SHA256_CPU"] = c.cpu_pin;
        options.env["ZIRV_TEST_ENGINE_SHA256_GPU"] = c.gpu_pin;
        auto ui = UiProgram::start(options);
        ASSERT_TRUE(ui);
        ASSERT_TRUE(ui->click_tab("setup"));
        ASSERT_TRUE(ui->wait_js("!!document.querySelector('.setup [data-step=engine]')"));
        const njson seen = ui->js(R"JS(
            const step = document.querySelector('.setup [data-step=engine]');
            return {cpu: !!step.querySelector('button.primary'),
                    gpu: [...step.querySelectorAll('button')].some(b => !b.classList.contains('primary')),
                    note: step.querySelector('.engine-source')?.textContent ?? null};)JS");
        // The last row shows that a pin alone is not enough: the CPU build is pinned there too,
        // but with an engine already installed its button is gone and the GPU one is offered.
        EXPECT_EQ(seen["cpu"], c.cpu_button);
        EXPECT_EQ(seen["gpu"], c.gpu_button);
        if (c.source_note)
            EXPECT_EQ(seen["note"],
                      "このビルドでは認識エンジンをダウンロードできません。ソースのフォルダで ./scripts/build-engine "
                      "を実行すると ~/.zirv/bin に用意されます（./scripts/run は初回に自動で実行します）。");
        else
            EXPECT_TRUE(seen["note"].is_null());
        if (c.source_note) {
            EXPECT_TRUE(ui->shot("setup-engine-from-source"));
        }
    }
}

// Walks a new user's path: the window opens on setup, the engine is installed, then the model, and
// the window moves to the home tab by itself. The page is driven by clicks, and the result is
// checked in the page, on disk and through the bridge.
TEST(UiSetup, FreshFolderOpensOnSetupAndInstallsEngineAndModelFromThePanel) {
    TempHome home;
    // The release ZIP holds a stand-in engine; the model arrives in pieces so progress shows.
    const fs::path zip = home.path / "engine.zip";
    // 0100755 is the Unix mode of a regular file with rwxr-xr-x, so the archive entry carries the
    // executable bits.
    write_zip(zip, {{"whisper-cli", "#!/bin/sh\necho stand-in\n", 0100755}});
    // The same bytes are served and hashed for the pin, so the two agree. The file itself goes
    // before the program starts, which leaves the download as the source of the engine.
    const std::string engine_zip = read_bytes(zip);
    fs::remove(zip);
    const std::string model(64 * 1024, 'm');

    // The server's handler and the test body both use targets, so each takes this lock. The
    // handler refers to these locals and to the two payloads; being declared before the server,
    // they are destroyed after it.
    std::mutex m;
    std::vector<std::string> targets;
    FakeHttpServer server([&](const FakeRequest& r) {
        {
            std::lock_guard lock(m);
            targets.push_back(r.target);
        }
        // The part of the path between the two matches is left open, so the test does not depend
        // on which release the program asks for.
        if (r.target.find("/releases/download/") != std::string::npos &&
            r.target.ends_with("/whisper-bin-linux-x64.zip"))
            return reply(200, engine_zip, {{"Content-Type", "application/zip"}});
        // Compared in full, query included; a model request of another form gets the 404 and the
        // download fails.
        if (r.target == "/models/resolve/main/ggml-base.bin?download=true") {
            // Written as raw steps instead of one reply: first the headers with the full size,
            // then 65536 / 16384 = 4 pieces with a pause of 250 ms set on each. That gives the bar
            // a chance to be seen at values such as 25%, 50% and 75%.
            FakeReply out;
            out.steps.push_back({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(model.size()) +
                                 "\r\nConnection: close\r\n\r\n"});
            // Paced pieces so the download is seen between its start and its end.
            for (size_t at = 0; at < model.size(); at += 16 * 1024)
                out.steps.push_back({model.substr(at, 16 * 1024), std::chrono::milliseconds(250)});
            return out;
        }
        return reply(404, "no");
    });

    ProgramOptions options = home_options(home.path);
    options.env["ZIRV_TEST_RELEASE_HOST"] = server.url("");
    options.env["ZIRV_TEST_MODEL_BASE"] = server.url("/models");
    // The pin is computed from the bytes served, so the archive passes the program's check. The
    // GPU pin is not set here, which the engine_downloads check at the end relies on.
    options.env["ZIRV_TEST_ENGINE_SHA256_CPU"] = sha256_hex(engine_zip);
    auto ui = UiProgram::start(options);
    ASSERT_TRUE(ui);

    // Waits for the button as well as the tab, because the active tab can be marked before the
    // panel has its content.
    ASSERT_TRUE(ui->wait_js("document.querySelector('.tabs button.active')?.dataset.tab === 'setup' && "
                            "!!document.querySelector('.setup [data-step=engine] button.primary')"))
        << ui->js("return document.body.innerText;");
    // Opening on setup must not store settings: the file is expected to appear later, with the
    // model chosen.
    EXPECT_FALSE(fs::exists(home.path / ".zirv" / "settings.json"));
    EXPECT_TRUE(ui->shot("setup-fresh"));

    // Every state the progress box shows, as the page drew it.
    ASSERT_TRUE(ui->js(R"JS(
        window.__progress = [];
        const seen = () => {
          const label = document.querySelector('.progress-box .progress-label');
          const bar = document.querySelector('.progress-box .progress-bar');
          if (label && bar) {
            const last = window.__progress[window.__progress.length - 1];
            const now = [label.textContent, bar.style.width];
            if (!last || last[0] !== now[0] || last[1] !== now[1]) window.__progress.push(now);
          }
        };
        new MutationObserver(seen).observe(document.body, {subtree: true, childList: true,
                                                          characterData: true, attributes: true});
        return true;)JS") == true);

    // Clicked after the observer is in place; the other way round, the first progress states could
    // be missed.
    ASSERT_TRUE(ui->js("document.querySelector('.setup [data-step=engine] button.primary').click(); return true;") ==
                true);
    ASSERT_TRUE(ui->wait_js("!!document.querySelector('.setup [data-step=engine] .badge.ok')", 60s))
        << ui->js("return document.body.innerText;");
    EXPECT_TRUE(fs::exists(home.path / ".zirv" / "bin" / "whisper-cli"));
    // The window leaves setup when both parts are there, so with the engine alone it has to stay.
    EXPECT_EQ(ui->js("return document.querySelector('.tabs button.active')?.dataset.tab;"), "setup")
        << "the model is still missing";

    // The row of the base model: its download button.
    ASSERT_TRUE(ui->js(R"JS(
        const row = [...document.querySelectorAll('.setup .model-list li')]
            .find(li => /^base\b/i.test(li.querySelector('.model-label')?.textContent ?? ''));
        const button = row?.querySelector('button');
        if (!button) return false;
        button.click();
        return true;)JS") == true)
        << ui->js("return document.querySelector('.setup .model-list')?.innerText;");
    // Reaching home is the sign that the model is installed. The checks on the files below depend
    // on this wait.
    ASSERT_TRUE(ui->wait_js("document.querySelector('.tabs button.active')?.dataset.tab === 'home'", 60s))
        << ui->js("return document.body.innerText;");

    // The list lives on the page's window object, so it is still there as long as the tabs change
    // within the page and nothing reloads it.
    const njson progress = ui->js("return window.__progress;");
    bool between = false;
    for (const auto& p : progress) {
        const std::string label = p[0], width = p[1];
        // atoi stops at the first character that is not a digit, so "25%" gives 25. Building the
        // text again then proves that the width is a whole percent: "25.5%" would also give 25,
        // and "25%" would not equal it. The label has to show the same number.
        const int percent = std::atoi(width.c_str());
        EXPECT_EQ(width, std::to_string(percent) + "%");
        EXPECT_NE(label.find(" — " + std::to_string(percent) + "%"), std::string::npos) << label;
        // A bar that jumps from 0% to 100% leaves this false; one state strictly between them is
        // enough.
        if (percent > 0 && percent < 100) between = true;
    }
    EXPECT_TRUE(between) << "the bar moved: " << progress.dump();

    const fs::path app = home.path / ".zirv";
    EXPECT_EQ(read_bytes(app / "models" / "ggml-base.bin"), model);
    // The fallback differs from "base", so a file without the key fails here too.
    EXPECT_EQ(read_json_file(app / "settings.json").value("model", ""), "base")
        << "the downloaded model is the one in use";
    // Asks the program itself, so the result does not rest on what the page has drawn.
    const njson status = njson::parse(*ui->program().invoke("setup_status"));
    EXPECT_EQ(status["engine_ready"], true);
    EXPECT_EQ(status["model_ready"], true);
    EXPECT_EQ(status["engine_downloads"], njson({{"cpu", true}, {"gpu", false}})) << "only the pinned build is offered";
    std::lock_guard lock(m);
    // One request for the engine and one for the model. A repeated download or an unexpected call
    // to this host would raise the count, since the handler records a target before it decides on
    // the answer.
    EXPECT_EQ(targets.size(), 2u);
}

// ---- issue: settings and history panels ----------------------------------------------------

// Chooses `value` in the select with the given accessible label, as a user would.
std::string choose(const char* label, const char* value) {
    // Builds a script for js(). Setting value from a script fires no event, so the change event is
    // sent by hand, and it bubbles to reach listeners further up. dump() gives both texts as
    // quoted, escaped literals. The script returns false when no select has that label, which must
    // be in the language shown at the time.
    return "const s = document.querySelector('.settings select[aria-label=" + njson(label).dump() +
           "]'); if (!s) return false; s.value = " + njson(value).dump() +
           "; s.dispatchEvent(new Event('change', {bubbles: true})); return true;";
}

// Changes the language first and the theme after it, in one run. Each step is checked in the page
// and in settings.json, and the later selects have to be found by their English labels.
TEST(UiSettings, EnglishRelabelsTheWindowAndTheThemeRewritesTheFile) {
    TempHome home;
    prepare_ready_home(home.path, default_settings());
    auto ui = UiProgram::start(home_options(home.path));
    ASSERT_TRUE(ui);
    const fs::path file = home.path / ".zirv" / "settings.json";

    ASSERT_TRUE(ui->click_tab("settings"));
    ASSERT_TRUE(ui->wait_js("!!document.querySelector('.settings select[aria-label=\"表示言語\"]')"));
    ASSERT_TRUE(ui->js(choose("表示言語", "en")) == true);
    // The page relabels itself some time after the change event; reading it before this wait could
    // still give Japanese captions.
    ASSERT_TRUE(ui->wait_js("document.querySelector('.tabs button[data-tab=home]').textContent === 'Home'"));
    const njson page = ui->js(R"JS(return {
        tabs: [...document.querySelectorAll('.tabs button')].map(b => b.textContent),
        pill: document.querySelector('.titlebar .status').textContent,
        active: document.querySelector('.tabs button.active').dataset.tab,
        language: document.querySelector('.settings select[aria-label="Display language"]')?.value,
        headings: [...document.querySelectorAll('.settings h3')].map(h => h.firstChild?.textContent),
        japanese: [...document.querySelectorAll('.tabs, .titlebar, .settings h3, .settings .form-label, .settings label, .settings .field-note, .settings .field-label')]
            .map(e => e.textContent).filter(x => /[\u3040-\u30ff]/.test(x)),
      };)JS");
    EXPECT_EQ(page["tabs"], njson::array({"Home", "Settings", "History", "Report", "Models", "Account"}));
    EXPECT_EQ(page["pill"], "Idle");
    EXPECT_EQ(page["active"], "settings") << "the open panel stays";
    EXPECT_EQ(page["language"], "en");
    // The AI presets' names and instructions are the user's own data and stay as stored.
    std::vector<std::string> left;
    for (const auto& text : page["japanese"]) {
        bool preset = false;
        // Matched by the start of the text, as an element's textContent can hold more than the
        // preset's name, such as its instructions.
        for (const AiPreset& p : builtin_presets()) preset |= text.get<std::string>().starts_with(p.name);
        if (!preset) left.push_back(text);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "captions left in Japanese";
    EXPECT_EQ(read_json_file(file).value("ui_language", ""), "en");
    EXPECT_TRUE(ui->shot("settings-en"));

    // Light comes first and dark second, so whichever is the default, at least one step is a real
    // change.
    for (const char* theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        ASSERT_TRUE(ui->js(choose("Theme", theme)) == true);
        ASSERT_TRUE(ui->wait_js(std::string("document.documentElement.dataset.theme === '") + theme + "'"));
        // The file is rewritten with the new theme and nothing else changed.
        Settings want = default_settings();
        // The language chosen earlier belongs to the expected record. The whole file is compared,
        // so any other setting that changed on the way fails the test.
        want.ui_language = "en";
        want.theme = theme;
        bool written = false;
        // The page can show the theme before the file is written, so the file is polled: 100 tries
        // 50 ms apart, about 5 seconds. A read in the middle of a write parses as discarded,
        // compares unequal and is tried again. Comparing parsed JSON ignores spacing and the order
        // of keys.
        for (int i = 0; i < 100 && !written; ++i) {
            written = read_json_file(file) == njson::parse(settings_json(want));
            if (!written) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(written) << read_json_file(file).dump();
    }
}

// Follows two rows from the database through the page to the exported file. The page lists them
// newest first and the file oldest first, so the order is checked on both sides.
TEST(UiHistory, CsvExportWritesItsFileAndShowsThePath) {
    TempHome home;
    prepare_ready_home(home.path, default_settings());
    {
        // Two rows stored before the start, as earlier dictations left them.
        ASSERT_TRUE(open_history_db_in(home.path / ".zirv"));
        // The comma and the quotes are there for the export: both have a meaning in CSV, so this
        // text comes back whole only if it is quoted and escaped.
        ASSERT_TRUE(insert_history("一行目, \"引用\"", "editor"));
        ASSERT_TRUE(insert_history("second row", "terminal"));
    }
    auto ui = UiProgram::start(home_options(home.path));
    ASSERT_TRUE(ui);
    ASSERT_TRUE(ui->click_tab("history"));
    ASSERT_TRUE(ui->wait_js("document.querySelectorAll('.history .history-item').length === 2"))
        << ui->js("return document.body.innerText;");
    EXPECT_EQ(ui->js("return document.querySelector('.history .history-item .history-text').textContent;"),
              "second row")
        << "newest first";

    ASSERT_TRUE(ui->js("document.querySelector('.history button.export').click(); return true;") == true);
    ASSERT_TRUE(ui->wait_js("!!document.querySelector('.history .notice')"))
        << ui->js("return document.body.innerText;");
    const std::string notice = ui->js("return document.querySelector('.history .notice').textContent;");
    const std::string prefix = "保存しました: ";
    // rfind with position 0 can match at the very start and nowhere else, so this tests for the
    // prefix. It has to hold before the rest of the notice is cut out as the path.
    ASSERT_EQ(notice.rfind(prefix, 0), 0u) << notice;
    const fs::path csv = notice.substr(prefix.size());
    ASSERT_TRUE(fs::exists(csv)) << csv;
    const std::string text = read_bytes(csv);
    // The field is wrapped in quotes and each quote inside is doubled, so 一行目, "引用" is stored as
    // "一行目, ""引用""".
    EXPECT_NE(text.find("\"一行目, \"\"引用\"\"\""), std::string::npos) << text;
    EXPECT_NE(text.find("second row"), std::string::npos) << text;
    EXPECT_LT(text.find("一行目"), text.find("second row")) << "oldest first in the file";
    EXPECT_TRUE(ui->shot("history-exported"));
}

// ---- issue: account and report panels against a fake web service --------------------------

TEST(UiAccount, SignInSignOutAndAReportSentAndStored) {
    // The handler stores each request before it answers, so once the page shows the result of a
    // call, that call is already in the list. Requests that get the 404 are stored as well, which
    // makes the counts below cover stray calls.
    std::mutex m;
    std::vector<FakeRequest> requests;
    FakeHttpServer server([&](const FakeRequest& r) {
        {
            std::lock_guard lock(m);
            requests.push_back(r);
        }
        if (r.method == "POST" && r.target == "/api/auth/login")
            return reply(200, R"({"token":"tok-7","email":"user@example.com"})", {{"Content-Type", "application/json"}});
        if (r.method == "POST" && r.target == "/api/report")
            return reply(200, R"({"ok":true})", {{"Content-Type", "application/json"}});
        return reply(404, R"({"error":"no"})");
    });
    TempHome home;
    prepare_ready_home(home.path, default_settings());
    ProgramOptions options = home_options(home.path);
    options.env["ZIRV_API_BASE"] = server.url("");
    auto ui = UiProgram::start(options);
    ASSERT_TRUE(ui);

    ASSERT_TRUE(ui->click_tab("account"));
    ASSERT_TRUE(ui->wait_js("!!document.querySelector('#acc-email')"));
    // Setting value alone fires no event; the input event tells the page's code that the field has
    // changed.
    ASSERT_TRUE(ui->js(R"JS(
        const put = (sel, v) => { const e = document.querySelector(sel); e.value = v;
                                  e.dispatchEvent(new Event('input', {bubbles: true})); };
        put('#acc-email', 'user@example.com');
        put('#acc-pw', 'secret pw');
        return true;)JS") == true);
    // Typing and clicking are separate tasks, as with a person at the keyboard.
    ASSERT_TRUE(ui->js("document.querySelector('.account button[type=submit]').click(); return true;") == true);
    ASSERT_TRUE(ui->wait_js("document.querySelector('.account .field .field-label')?.textContent === "
                            "'user@example.com'"))
        << ui->js("return document.body.innerText;");
    EXPECT_TRUE(ui->wait_js("!!document.querySelector('.account .update-box')")) << "the update box shows";
    EXPECT_TRUE(ui->shot("account-signed-in"));
    {
        // The block releases the lock before the test goes on. Held any longer, it would block the
        // handler when the report is posted.
        std::lock_guard lock(m);
        // Exactly one request: opening the account tab and showing the update box have sent
        // nothing to this service.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(njson::parse(requests[0].body), njson({{"email", "user@example.com"}, {"password", "secret pw"}}));
    }

    ASSERT_TRUE(ui->js("document.querySelector('.account button.ghost').click(); return true;") == true);
    ASSERT_TRUE(ui->wait_js("!!document.querySelector('#acc-email')")) << ui->js("return document.body.innerText;");
    EXPECT_EQ(ui->js("return document.querySelector('#acc-email').value;"), "user@example.com")
        << "the e-mail is kept";
    // The fallback is true, so an answer without the field fails instead of passing as signed out.
    EXPECT_EQ(njson::parse(*ui->program().invoke("get_account")).value("logged_in", true), false);

    // A report: sent to the service and stored in the application folder.
    ASSERT_TRUE(ui->click_tab("report"));
    ASSERT_TRUE(ui->wait_js("!!document.querySelector('#report-message')"));
    ASSERT_TRUE(ui->js(R"JS(
        const put = (sel, v) => { const e = document.querySelector(sel); e.value = v;
                                  e.dispatchEvent(new Event('input', {bubbles: true})); };
        put('#report-message', '文字が入らない <b>時がある</b>');
        put('#report-steps', '右Altを押す');
        return true;)JS") == true);
    // The button is enabled some time after the input events, and a click on a disabled button
    // does nothing, so the test waits for it.
    ASSERT_TRUE(ui->wait_js("!document.querySelector('.report .report-actions button.primary').disabled"));
    ASSERT_TRUE(ui->js("document.querySelector('.report .report-actions button.primary').click(); return true;") ==
                true);
    ASSERT_TRUE(ui->wait_js("!!document.querySelector('.report .notice')", 30s))
        << ui->js("return document.body.innerText;");
    EXPECT_EQ(ui->js("return document.querySelector('.report .notice').textContent;"), kReportSent);
    EXPECT_EQ(ui->js("return [document.querySelector('#report-message').value, "
                     "document.querySelector('#report-steps').value];"),
              njson::array({"", ""}))
        << "message and steps cleared";
    EXPECT_TRUE(ui->js("return !document.querySelector('.report .error');") == true);

    std::vector<fs::path> stored;
    for (const auto& e : fs::directory_iterator(home.path / ".zirv" / "reports")) stored.push_back(e.path());
    // One click must leave one stored report; the checks below read that file.
    ASSERT_EQ(stored.size(), 1u);
    const njson file = read_json_file(stored[0]);
    // dump() leaves non-ASCII text as UTF-8 and does not escape < or >, so the message can be
    // searched for as typed. The search covers the whole file and does not depend on the key it is
    // stored under.
    EXPECT_NE(file.dump().find("文字が入らない <b>時がある</b>"), std::string::npos) << file.dump();
    std::lock_guard lock(m);
    // The login and the report. Signing out in between has added no request, so the report is at
    // index 1.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/api/report");
    const njson sent = njson::parse(requests[1].body);
    // The message travels as plain text, with its <b> exactly as it was typed.
    EXPECT_EQ(sent["report"]["message"], "文字が入らない <b>時がある</b>") << sent.dump();
    EXPECT_EQ(sent["report"]["steps"], "右Altを押す");
}

}  // namespace
