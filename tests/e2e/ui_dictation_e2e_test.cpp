// One dictation seen from the windows: the HUD pill with its meter while the key is held, the
// spinner with its label while the engine works, nothing once it is done; the main window's
// pill on the way; and the new text at the top of the open history tab. Screenshots of each
// HUD state go to the screenshot folder (the test desktop runs a compositor, so the HUD's
// transparent window shows only its pill).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "e2e/program.h"
#include "e2e/ui_page.h"
#include "history/history.h"
#include "support/paste_target_client.h"
#include "support/xtest_keys.h"

namespace fs = std::filesystem;
using njson = nlohmann::json;
using namespace zirv;
using namespace zirv::test;

namespace {

constexpr char kEngineSays[] = "履歴に載る <b>一文</b>";
constexpr char kStartLine[] = "[hotkey] ▶ 録音開始";
constexpr char kHudTitle[] = "ZIRV HUD";

// The HUD window's page, through the same program.
class HudPage : public PageDriver {
public:
    explicit HudPage(Program& p) : p_(p) {}
    Result<std::string> eval(const std::string& script) override { return p_.eval(script, "hud"); }
    bool alive() override { return p_.process().running(); }

private:
    Program& p_;
};

TEST(UiDictation, HudStatesAndTheNewTextAtTheTopOfTheOpenHistoryTab) {
    TempHome home;
    const fs::path app = home.path / ".zirv";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "models");
    fs::copy_file(ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli", app / "bin" / "whisper-cli");
    std::ofstream(app / "bin" / "stdout") << kEngineSays << "\n";
    // The engine holds its answer until the test has seen the spinner.
    const fs::path release_engine = home.path / "release-engine";
    std::ofstream(app / "bin" / "wait-for") << release_engine.string();
    std::ofstream(app / "models" / "ggml-small.bin") << "model";
    std::ofstream(app / "settings.json") << settings_json(default_settings());
    // An older row, so the new text has to come out on top.
    ASSERT_TRUE(open_history_db_in(app));
    ASSERT_TRUE(insert_history("前からある行", "editor"));

    const fs::path speech = home.path / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -w '" + speech.string() + "' 'hello, this is a test of dictation'").c_str()), 0);

    auto ui = UiProgram::start(home_options(home.path));
    ASSERT_TRUE(ui);
    Program& p = ui->program();
    ASSERT_TRUE(p.wait_for_out("[audio] device=", std::chrono::seconds(20)));
    ASSERT_TRUE(p.wait_for_out("[hotkey] 監視開始", std::chrono::seconds(20)));
    ASSERT_TRUE(p.wait_page("hud"));
    HudPage hud(p);
    EXPECT_TRUE(hud.js("return document.querySelector('.hud') === null;") == true) << "idle shows nothing";
    // A silent stream keeps the null sink running, so captured time follows the clock.
    auto keep_alive = Process::spawn({"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                      "--channels=2", "--latency-msec=20", "/dev/zero"},
                                     p.env());
    ASSERT_TRUE(keep_alive.ok()) << keep_alive.error();

    ASSERT_TRUE(ui->click_tab("history"));
    ASSERT_TRUE(ui->wait_js("document.querySelectorAll('.history .history-item').length === 1"));

    PasteTarget target("zirv-ui-target");
    ASSERT_TRUE(target.wait_for("ready"));
    XTestKeys keys;
    ASSERT_TRUE(keys.ok());

    ASSERT_TRUE(keys.press("Alt_R"));
    ASSERT_TRUE(p.wait_for_out(kStartLine));
    auto play = Process::spawn({"/usr/bin/paplay", "-d", "vsink", speech.string()}, p.env());
    ASSERT_TRUE(play.ok()) << play.error();
    // Recording: the pulsing dot and the meter in the HUD, the main window's pill turned on.
    ASSERT_TRUE(hud.wait_js("!!document.querySelector('.hud .hud-dot') && !!document.querySelector('.hud canvas.hud-canvas')"));
    EXPECT_TRUE(hud.js("return document.body.classList.contains('hud-body');") == true);
    EXPECT_TRUE(ui->wait_js("document.querySelector('.titlebar .status.rec')?.textContent === '録音中'"));
    const auto hud_window = x_window_state(kHudTitle);
    ASSERT_TRUE(hud_window);
    EXPECT_TRUE(hud_window->viewable);
    EXPECT_GT(hud_window->y, 1080 / 2) << "near the bottom of the screen";
    EXPECT_TRUE(hud.shot("hud-recording"));
    EXPECT_EQ((*play)->wait_exit(std::chrono::seconds(30)), 0);
    ASSERT_TRUE(keys.release("Alt_R"));

    // Recognising: the spinner and its label while the engine holds its answer.
    ASSERT_TRUE(hud.wait_js("document.querySelector('.hud .hud-label')?.textContent === '認識中…'"))
        << hud.js("return document.body.innerHTML;");
    EXPECT_TRUE(hud.js("return !!document.querySelector('.hud .hud-spinner') && !document.querySelector('.hud canvas');") ==
                true);
    EXPECT_TRUE(ui->js("return document.querySelector('.titlebar .status.rec') === null;") == true);
    EXPECT_TRUE(hud.shot("hud-recognising"));

    std::ofstream(release_engine) << "go";
    // The text arrives at the top of the open history tab, as text; the HUD shows nothing again.
    ASSERT_TRUE(ui->wait_js("document.querySelector('.history .history-item .history-text')?.textContent === " +
                            njson(kEngineSays).dump()))
        << ui->js("return document.body.innerText;");
    EXPECT_EQ(ui->js("return [...document.querySelectorAll('.history .history-item .history-text')].map(e => e.textContent);"),
              njson::array({kEngineSays, "前からある行"}));
    EXPECT_TRUE(ui->js("return document.querySelector('.history .history-item .history-text b') === null;") == true);
    ASSERT_TRUE(hud.wait_js("document.querySelector('.hud') === null"));
    EXPECT_TRUE(hud.shot("hud-done"));
}

}  // namespace
