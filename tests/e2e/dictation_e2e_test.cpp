// One dictation through the real program: right Alt pressed through XTest, speech played into the
// virtual microphone, the key released; then the page's events, the pasted text, the recording
// file, the engine's arguments, the restored clipboard and the history row. Variants: Esc, a
// missing engine, a model that is a FIFO, an engine that must end with the killed program, a
// too-short press, toggle mode, two dictations in quick succession, dictations in a row into
// Firefox, the real engine with the generated tiny model, and the program's end right after a
// paste.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "e2e/desktop_tools.h"
#include "e2e/program.h"
#include "engine/fixtures/tiny_model.h"
#include "engine/run.h"
#include "history/history.h"
#include "support/browser_window.h"
#include "support/paste_target_client.h"
#include "support/private_pulse.h"
#include "support/x11_clipboard_tools.h"
#include "support/xtest_keys.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zirv;
using namespace zirv::test;

namespace {

constexpr char kTargetProgram[] = "zirv-dictation-target";
constexpr char kSentinel[] = "clipboard sentinel 7f3a";
constexpr char kEngineSays[] = "今日は天気です";
constexpr char kAfterRule[] = "今日は晴れです";
constexpr char kStartLine[] = "[hotkey] ▶ 録音開始";
constexpr char kStopLine[] = "[hotkey] ⏹ 録音停止 → 認識へ";
constexpr char kDiscardLine[] = "[hotkey] ✕ 録音を破棄（Esc）";
constexpr char kSkipLine[] = "[hotkey] （短すぎ/無音のためスキップ）";
constexpr char kEndWaitLine[] = "[exit] 挿入中の音声入力の完了を待っています";

using Event = std::pair<std::string, json>;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

uint32_t le(const std::string& b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

struct WavFacts {
    uint32_t channels = 0, rate = 0, bits = 0;
    double seconds = 0;
    double rms = 0;  // of 16-bit samples, full scale 1.0
};

// The facts of a plain PCM RIFF file (the "fmt " chunk, then "data").
WavFacts wav_facts(const fs::path& p) {
    const std::string b = read_file(p);
    WavFacts f;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return f;
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const uint32_t size = le(b, at + 4, 4);
        if (id == "fmt ") {
            f.channels = le(b, at + 10, 2);
            f.rate = le(b, at + 12, 4);
            f.bits = le(b, at + 22, 2);
        } else if (id == "data" && f.rate && f.channels && f.bits) {
            const uint32_t bytes = std::min<uint32_t>(size, static_cast<uint32_t>(b.size() - at - 8));
            f.seconds = double(bytes) / (f.rate * f.channels * (f.bits / 8));
            if (f.bits == 16 && bytes >= 2) {
                double sum = 0;
                for (size_t i = 0; i + 1 < bytes; i += 2) {
                    const double v = static_cast<int16_t>(le(b, at + 8 + i, 2)) / 32768.0;
                    sum += v * v;
                }
                f.rms = std::sqrt(sum / (bytes / 2));
            }
            return f;
        }
        at += 8 + size + (size & 1);
    }
    return f;
}

// Speech made once per run, played into the virtual microphone by paplay (which returns when
// the sound has been played, so the key stays down for the length of the speech).
struct Speech {
    fs::path file;
    double seconds = 0;
};

Speech make_speech(const fs::path& dir, const std::string& name, const std::string& text) {
    Speech s{dir / (name + ".wav")};
    const std::string cmd = "espeak-ng -w '" + s.file.string() + "' '" + text + "'";
    if (std::system(cmd.c_str()) == 0) s.seconds = wav_facts(s.file).seconds;
    return s;
}

// The helpers that start, play and dictate stop at their first failure; their callers call them
// under ASSERT_NO_FATAL_FAILURE, so that a test stops there too instead of going on without a
// program, a paste target or a recording.
class DictationE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/zirv-dictation-speech-XXXXXX";
        speech_dir_ = ::mkdtemp(tmpl);
        long_speech_ = make_speech(speech_dir_, "long", "hello, this is a test of dictation");
        short_speech_ = make_speech(speech_dir_, "short", "yes");
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(speech_dir_, ec);
    }

    void SetUp() override {
        ASSERT_GT(long_speech_.seconds, 1.2) << "espeak-ng made no speech";
        ASSERT_GT(short_speech_.seconds, 0.2);
        char tmpl[] = "/tmp/zirv-dictation-home-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        fs::create_directories(app_dir() / "bin");
        fs::create_directories(app_dir() / "models");
        settings_ = default_settings();
        settings_.replacements = {Replacement{"天気", "晴れ", true}};
    }
    void TearDown() override {
        program_.reset();
        keep_alive_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    fs::path app_dir() const { return home_ / ".zirv"; }
    fs::path engine_dir() const { return app_dir() / "bin"; }

    // The stand-in engine answering `says`, and a model file for it.
    void install_stand_in_engine(const std::string& says = kEngineSays) {
        fs::copy_file(ZIRV_SOURCE_DIR "/tests/engine/fixtures/fake-whisper-cli", engine_dir() / "whisper-cli");
        std::ofstream(engine_dir() / "stdout") << says << "\n";
        std::ofstream(app_dir() / "models" / "ggml-small.bin") << "model";
    }

    // Starts the program with the settings, waits for its page, its microphone and its hotkey,
    // registers the page-side event collector and focuses the paste target. With `pulse_server`
    // the program uses that sound server, which need not run yet, and its microphone is not
    // waited for.
    void start(const std::string& pulse_server = "") {
        std::ofstream(app_dir() / "settings.json") << settings_json(settings_);
        std::map<std::string, std::string> env;
        if (!pulse_server.empty()) env["PULSE_SERVER"] = pulse_server;
        auto p = Program::start({.args = {}, .env = env, .home = home_});
        ASSERT_TRUE(p.ok()) << p.error();
        program_ = std::move(*p);
        ASSERT_TRUE(program_->wait_page("main", 60s));
        if (pulse_server.empty()) {
            ASSERT_TRUE(program_->wait_for_out("[audio] device=", 20s));
            ASSERT_NO_FATAL_FAILURE(keep_sink_running());
        }
        ASSERT_TRUE(program_->wait_for_out("[hotkey] 監視開始", 20s));

        auto r = program_->eval(R"JS(
            window.__dictationEvents = [];
            for (const name of ["recording-changed", "cue", "audio-level", "status", "transcription",
                                "history-changed"]) {
              const handler = window.__ZIRV__.transformCallback(
                  (e) => window.__dictationEvents.push([name, e.payload]));
              await window.__ZIRV__.invoke("plugin:event|listen",
                                           { event: name, target: { kind: "Any" }, handler });
            }
            return true;)JS");
        ASSERT_TRUE(r.ok()) << r.error();

        target_ = std::make_unique<PasteTarget>(kTargetProgram);
        ASSERT_TRUE(target_->wait_for("ready"));
        ASSERT_TRUE(xclip_put(kSentinel));
        ASSERT_TRUE(keys_.ok());
    }

    // A silent stream keeps the program's null sink running, so captured time follows the clock.
    void keep_sink_running() {
        auto pacat = Process::spawn({"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=2", "--latency-msec=20", "/dev/zero"},
                                    program_->env());
        ASSERT_TRUE(pacat.ok()) << pacat.error();
        keep_alive_ = std::move(*pacat);
    }

    // The microphone the diagnostics name.
    std::string diagnostics_microphone() {
        auto r = program_->invoke("get_diagnostics");
        EXPECT_TRUE(r.ok()) << r.error();
        return r ? json::parse(*r).value("microphone", "") : "";
    }

    std::vector<Event> events() {
        auto r = program_->eval("return window.__dictationEvents;");
        std::vector<Event> out;
        if (!r) return out;
        for (const auto& e : json::parse(*r)) out.emplace_back(e[0].get<std::string>(), e[1]);
        return out;
    }
    // The events without the level readings.
    std::vector<Event> main_events() {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.first != "audio-level") out.push_back(std::move(e));
        return out;
    }
    bool wait_events(const std::function<bool(const std::vector<Event>&)>& done,
                     std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done(main_events())) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
    }
    // Waits until `n` events named `name` have arrived.
    bool wait_count(const std::string& name, size_t n, std::chrono::milliseconds limit = 30s) {
        return wait_events(
            [&](const std::vector<Event>& es) {
                return std::count_if(es.begin(), es.end(), [&](const Event& e) { return e.first == name; }) >= long(n);
            },
            limit);
    }

    void play(const Speech& s) {
        auto p = Process::spawn({"/usr/bin/paplay", "-d", "vsink", s.file.string()}, program_->env());
        ASSERT_TRUE(p.ok()) << p.error();
        ASSERT_EQ((*p)->wait_exit(30s), 0) << "paplay did not play " << s.file;
    }

    // Waits until `n` lines of standard output contain `text`.
    bool wait_out_count(const std::string& text, size_t n, std::chrono::milliseconds limit = 15s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (program_->process().out().count(text) < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Holds right Alt while the speech plays.
    void dictate(const Speech& s) {
        const size_t starts = program_->process().out().count(kStartLine);
        ASSERT_TRUE(keys_.press("Alt_R"));
        ASSERT_TRUE(wait_out_count(kStartLine, starts + 1));
        ASSERT_NO_FATAL_FAILURE(play(s));
        ASSERT_TRUE(keys_.release("Alt_R"));
    }

    json history() {
        auto r = program_->invoke("history_list", R"({"query":""})");
        EXPECT_TRUE(r.ok()) << r.error();
        return r ? json::parse(*r) : json::array();
    }

    std::vector<std::string> engine_args() {
        std::vector<std::string> out;
        std::string all = read_file(engine_dir() / "args");
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\0', at);
            out.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }

    static inline fs::path speech_dir_;
    static inline Speech long_speech_, short_speech_;
    fs::path home_;
    Settings settings_;
    std::unique_ptr<Program> program_;
    std::unique_ptr<Process> keep_alive_;
    std::unique_ptr<PasteTarget> target_;
    XTestKeys keys_;
};

const Event kRecStart{"recording-changed", true};
const Event kCueStart{"cue", "start"};
const Event kRecStop{"recording-changed", false};
const Event kCueStop{"cue", "stop"};
const Event kRecognising{"status", "認識中…"};
const Event kIdle{"status", ""};

}  // namespace

// The HUD comes onto the screen at every key press. Under a window manager it must not take the
// focus from the window the user works in, where the text is pasted.
TEST_F(DictationE2E, UnderAWindowManagerTheHudLeavesTheFocusWhereTheUserWorks) {
    auto wm = WindowManager::start();
    ASSERT_TRUE(wm) << "openbox did not start";
    install_stand_in_engine();
    ASSERT_NO_FATAL_FAILURE(start());
    XDisplay x;
    ASSERT_TRUE(x);
    const auto target = x.titled("zirv paste target");
    ASSERT_TRUE(target);
    const auto focused = [&] {
        ::Window w = 0;
        int revert = 0;
        XGetInputFocus(x.get(), &w, &revert);
        return w;
    };
    ASSERT_TRUE(wait_until([&] { return focused() == *target; })) << "the target did not get the focus";

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const size_t starts = program_->process().out().count(kStartLine);
        ASSERT_TRUE(keys_.press("Alt_R"));
        ASSERT_TRUE(wait_out_count(kStartLine, starts + 1));
        EXPECT_TRUE(wait_window_viewable("ZIRV HUD", true)) << "the HUD is on the screen while recording";
        EXPECT_EQ(focused(), *target) << "the HUD took the focus";
        ASSERT_NO_FATAL_FAILURE(play(long_speech_));
        ASSERT_TRUE(keys_.release("Alt_R"));
        ASSERT_TRUE(wait_count("history-changed", size_t(round)));
        EXPECT_TRUE(wait_window_viewable("ZIRV HUD", false)) << "the HUD leaves the screen after the dictation";
        EXPECT_EQ(focused(), *target);
    }
    EXPECT_TRUE(wait_until([&] { return target_->with_prefix(std::string("paste ") + kAfterRule).size() == 2; }))
        << "both texts reach the user's window";
}

TEST_F(DictationE2E, HoldSpeakReleasePastesTheRuleTextAndStoresIt) {
    install_stand_in_engine();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(dictate(long_speech_));
    ASSERT_TRUE(wait_count("history-changed", 1)) << main_events().size();

    EXPECT_EQ(main_events(), (std::vector<Event>{kRecStart, kCueStart, kRecStop, kCueStop, kRecognising,
                                                 {"transcription", kAfterRule}, kIdle, {"history-changed", nullptr}}));
    // Levels above zero while the speech played, between the start and the stop.
    bool recording = false, heard = false;
    for (const auto& e : events()) {
        if (e.first == "recording-changed") recording = e.second.get<bool>();
        if (e.first == "audio-level" && recording && e.second.is_number() && e.second.get<double>() > 0) heard = true;
    }
    EXPECT_TRUE(heard);

    EXPECT_TRUE(target_->wait_for(std::string("paste ") + kAfterRule));
    const fs::path recording_file = fs::path(program_->env().at("XDG_RUNTIME_DIR")) / "zirv" / "zirv_last.wav";
    const WavFacts wav = wav_facts(recording_file);
    EXPECT_EQ(wav.rate, 16000u);
    EXPECT_EQ(wav.channels, 1u);
    EXPECT_EQ(wav.bits, 16u);
    // The key was down while the speech played, plus the sound server's start-up and key latency.
    EXPECT_GT(wav.seconds, long_speech_.seconds * 0.9);
    EXPECT_LT(wav.seconds, long_speech_.seconds + 2.5);

    EXPECT_EQ(engine_args(),
              (std::vector<std::string>{"-m", (app_dir() / "models" / "ggml-small.bin").string(), "-f",
                                        recording_file.string(), "-nt", "-np", "-t",
                                        std::to_string(engine_thread_count()), "-bs", "1", "-l", "ja"}));

    const auto until = std::chrono::steady_clock::now() + 10s;
    while (xclip_get() != kSentinel && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(xclip_get(), kSentinel);

    const json rows = history();
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["text"], kAfterRule);
    EXPECT_EQ(rows[0]["app"], kTargetProgram);
    EXPECT_TRUE(program_->wait_for_out(kStopLine));

    // A start and a dictation leave no GLib complaint on standard error (the toolkit's and the web
    // process's included): every line is in once the stream has closed.
    program_->process().stop();
    ASSERT_TRUE(program_->process().err().wait_closed());
    for (const auto& line : program_->process().err().lines())
        EXPECT_TRUE(line.find("CRITICAL **") == std::string::npos && line.find("WARNING **") == std::string::npos)
            << line;
}

TEST_F(DictationE2E, EscDuringTheRecordingDiscardsIt) {
    install_stand_in_engine();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(keys_.press("Alt_R"));
    ASSERT_TRUE(program_->wait_for_out(kStartLine));
    ASSERT_NO_FATAL_FAILURE(play(short_speech_));
    ASSERT_TRUE(keys_.tap("Escape"));
    ASSERT_TRUE(program_->wait_for_out(kDiscardLine));
    ASSERT_TRUE(keys_.release("Alt_R"));
    ASSERT_TRUE(target_->wait_for("release Alt_R"));
    // A later dictation shows that the release after Esc started nothing: its events follow the
    // discard's directly.
    ASSERT_NO_FATAL_FAILURE(dictate(short_speech_));
    ASSERT_TRUE(wait_count("history-changed", 1));
    const std::vector<Event> discard = {kRecStart, kCueStart, kRecStop, kIdle, {"cue", "cancel"}};
    std::vector<Event> es = main_events();
    ASSERT_GE(es.size(), 6u);
    EXPECT_EQ(std::vector<Event>(es.begin(), es.begin() + 5), discard);
    EXPECT_EQ(es[5], kRecStart);
    EXPECT_EQ(program_->process().out().count(kStopLine), 1u);
    EXPECT_EQ(history().size(), 1u);
}

TEST_F(DictationE2E, MissingEngineReportsARecognitionError) {
    std::ofstream(app_dir() / "models" / "ggml-small.bin") << "model";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(dictate(short_speech_));
    const Event error{"status", "認識エラー: whisper-cli が見つかりません（" + (app_dir() / "bin").string() + " に配置）"};
    ASSERT_TRUE(wait_events([&](const std::vector<Event>& es) { return !es.empty() && es.back() == error; }))
        << json(main_events()).dump();
    EXPECT_EQ(main_events(), (std::vector<Event>{kRecStart, kCueStart, kRecStop, kCueStop, kRecognising, error}));
    EXPECT_TRUE(target_->with_prefix("paste").empty());
    EXPECT_TRUE(history().empty());
}

// A FIFO where the model should be is no model: the setup tab says it is not there, and each
// dictation ends with the missing-model error at once instead of waiting on it for good.
TEST_F(DictationE2E, AModelThatIsAFifoIsMissingAndHoldsNoDictation) {
    install_stand_in_engine();
    const fs::path model = app_dir() / "models" / "ggml-small.bin";
    fs::remove(model);
    ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(start());
    auto status = program_->invoke("setup_status");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_FALSE(json::parse(*status).value("model_ready", true)) << *status;

    const Event error{"status", "認識エラー: モデルが見つかりません: " + model.string()};
    for (size_t n = 1; n <= 2; ++n) {
        ASSERT_NO_FATAL_FAILURE(dictate(short_speech_));
        ASSERT_TRUE(wait_events([&](const std::vector<Event>& es) {
            return std::count(es.begin(), es.end(), error) == long(n);
        })) << "dictation " << n << " did not end with the missing model: " << json(main_events()).dump();
    }
    EXPECT_FALSE(fs::exists(engine_dir() / "pid")) << "the engine was started";
    EXPECT_TRUE(history().empty());
}

// Nothing the program starts outlives it: an engine that does not finish (it waits for a file
// that never comes) ends with the program, even when the program is killed outright.
TEST_F(DictationE2E, TheEngineEndsWithTheProgram) {
    install_stand_in_engine();
    std::ofstream(engine_dir() / "wait-for") << (home_ / "never").string();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(dictate(short_speech_));
    pid_t engine = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream in(engine_dir() / "pid");
            return static_cast<bool>(in >> engine) && engine > 0;
        },
        30s))
        << "the engine did not start";
    // Running, not a zombie: the state letter after the command name in /proc/<pid>/stat.
    auto runs = [&] {
        std::ifstream stat("/proc/" + std::to_string(engine) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
               text[close + 2] != 'X';
    };
    ASSERT_TRUE(runs()) << "the engine ended before the program";

    ::kill(program_->process().pid(), SIGKILL);
    EXPECT_TRUE(program_->process().wait_exit(30s).has_value()) << "the program did not end";
    const bool ended = wait_until([&] { return !runs(); }, 30s);
    EXPECT_TRUE(ended) << "the engine " << engine << " outlived the program";
    if (!ended) ::kill(engine, SIGKILL);
}

TEST_F(DictationE2E, TooShortPressIsSkipped) {
    install_stand_in_engine();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(keys_.tap("Alt_R"));
    ASSERT_TRUE(program_->wait_for_out(kSkipLine));
    ASSERT_TRUE(wait_count("status", 1));
    EXPECT_EQ(main_events(), (std::vector<Event>{kRecStart, kCueStart, kRecStop, kCueStop, kIdle}));
    EXPECT_FALSE(fs::exists(engine_dir() / "args"));
    EXPECT_TRUE(history().empty());
}

TEST_F(DictationE2E, AMicrophoneThatComesAfterTheProgramRecordsSpeech) {
    install_stand_in_engine();
    // The program starts before the sound server, as a login start on a slow session does.
    PrivatePulse pulse(home_ / "pulse", {"vsink Late_Mic"}, PrivatePulse::State::stopped);
    ASSERT_NO_FATAL_FAILURE(start(pulse.server()));
    ASSERT_TRUE(program_->wait_for_err(
        "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）"));
    EXPECT_EQ(diagnostics_microphone(), "（未取得）");

    // A dictation now is skipped with the usual line, and a second one says that the microphone
    // is missing.
    ASSERT_TRUE(keys_.tap("Alt_R"));
    ASSERT_TRUE(program_->wait_for_out(kSkipLine));
    ASSERT_TRUE(program_->wait_for_err("[audio] （マイクが使えないためスキップ）"));
    ASSERT_TRUE(wait_count("status", 1));
    EXPECT_EQ(main_events(), (std::vector<Event>{kRecStart, kCueStart, kRecStop, kCueStop, kIdle}));
    EXPECT_EQ(program_->process().out().count(kSkipLine), 1u);

    // The sound server comes: the program opens its microphone within the longest wait.
    pulse.start();
    ASSERT_TRUE(pulse.ready());
    ASSERT_TRUE(program_->wait_for_out("[audio] device=Monitor of Late_Mic rate=48000Hz ch=2 fmt=I16（常時オープン）", 30s));
    EXPECT_EQ(diagnostics_microphone(), "Monitor of Late_Mic");
    ASSERT_NO_FATAL_FAILURE(keep_sink_running());

    // And a dictation records the speech.
    ASSERT_NO_FATAL_FAILURE(dictate(long_speech_));
    ASSERT_TRUE(wait_count("history-changed", 1)) << json(main_events()).dump();
    EXPECT_TRUE(target_->wait_for(std::string("paste ") + kAfterRule));
    const WavFacts wav = wav_facts(fs::path(program_->env().at("XDG_RUNTIME_DIR")) / "zirv" / "zirv_last.wav");
    EXPECT_GT(wav.seconds, long_speech_.seconds * 0.9);
    EXPECT_GT(wav.rms, 0.01);  // speech, not the silence of a stream that delivers nothing
    EXPECT_EQ(program_->process().err().count("[audio] （マイクが使えないためスキップ）"), 1u);
}

TEST_F(DictationE2E, ToggleModeStartsAndStopsOnReleases) {
    install_stand_in_engine();
    settings_.mode = "toggle";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(keys_.tap("Alt_R"));
    ASSERT_TRUE(program_->wait_for_out(kStartLine));
    ASSERT_NO_FATAL_FAILURE(play(long_speech_));
    ASSERT_TRUE(keys_.tap("Alt_R"));
    ASSERT_TRUE(wait_count("history-changed", 1));
    EXPECT_EQ(main_events(), (std::vector<Event>{kRecStart, kCueStart, kRecStop, kCueStop, kRecognising,
                                                 {"transcription", kAfterRule}, kIdle, {"history-changed", nullptr}}));
    EXPECT_TRUE(target_->wait_for(std::string("paste ") + kAfterRule));
}

TEST_F(DictationE2E, TwoDictationsInQuickSuccessionEachPasteTheirOwnText) {
    // An engine that names the recording by its length, so each paste shows whose audio it read.
    const double threshold = (long_speech_.seconds + short_speech_.seconds) / 2;
    const auto threshold_bytes = static_cast<long>(44 + threshold * 16000 * 2);
    std::ofstream(engine_dir() / "whisper-cli")
        << "#!/bin/bash\nwhile [ $# -gt 0 ]; do [ \"$1\" = -f ] && wav=$2; shift; done\n"
        << "if [ $(stat -c %s \"$wav\") -gt " << threshold_bytes << " ]; then echo 長い録音; else echo 短い録音; fi\n";
    fs::permissions(engine_dir() / "whisper-cli", fs::perms::owner_all);
    std::ofstream(app_dir() / "models" / "ggml-small.bin") << "model";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(dictate(long_speech_));
    ASSERT_NO_FATAL_FAILURE(dictate(short_speech_));  // pressed again at once, while the first worker runs
    ASSERT_TRUE(wait_count("history-changed", 2)) << json(main_events()).dump();
    EXPECT_TRUE(target_->wait_for("paste 長い録音"));
    EXPECT_TRUE(target_->wait_for("paste 短い録音"));
    EXPECT_EQ(target_->with_prefix("paste").size(), 2u);
    std::multiset<std::string> texts;
    for (const auto& row : history()) texts.insert(row["text"].get<std::string>());
    EXPECT_EQ(texts, (std::multiset<std::string>{"長い録音", "短い録音"}));
}

// Firefox brings up its menu bar when Alt is pressed and released alone, and the paste's Ctrl+V
// then opens a menu instead of pasting. The hotkey reaches it with another key in between, so
// each of several dictations in a row arrives.
TEST_F(DictationE2E, EveryDictationInARowReachesFirefox) {
    install_stand_in_engine();
    ASSERT_NO_FATAL_FAILURE(start());
    BrowserWindow firefox(Browser::firefox);
    ASSERT_EQ(firefox.make_ready(std::chrono::seconds(180)), "") << firefox.log();
    std::string expected;
    for (size_t round = 1; round <= 6; ++round) {
        ASSERT_NO_FATAL_FAILURE(dictate(short_speech_));
        ASSERT_TRUE(wait_count("history-changed", round)) << "dictation " << round << " did not finish";
        expected += kAfterRule;
        ASSERT_EQ(firefox.wait_for_value(expected), expected) << "dictation " << round << " did not arrive";
    }
}

TEST_F(DictationE2E, RealEngineWithTheTinyModel) {
    ASSERT_TRUE(fs::exists(ZIRV_TEST_ENGINE)) << "build the target zirv_test_engine first";
    fs::copy_file(ZIRV_TEST_ENGINE, engine_dir() / "whisper-cli");
    ASSERT_TRUE(write_tiny_model(app_dir() / "models" / "ggml-small.bin"));
    settings_.replacements = {Replacement{"speaking", "talking", true}};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(dictate(long_speech_));
    ASSERT_TRUE(wait_count("history-changed", 1, 60s)) << json(main_events()).dump();
    EXPECT_EQ(main_events(), (std::vector<Event>{kRecStart, kCueStart, kRecStop, kCueStop, kRecognising,
                                                 {"transcription", "tiny model talking"}, kIdle,
                                                 {"history-changed", nullptr}}));
    EXPECT_TRUE(target_->wait_for("paste tiny model talking"));
}

namespace {

// The rows of the history database the program left behind, read after it has ended.
std::vector<std::string> stored_rows(const fs::path& app_folder) {
    std::vector<std::string> out;
    auto db = HistoryDb::open(app_folder);
    EXPECT_TRUE(db.ok()) << db.error();
    if (!db) return out;
    auto rows = list_history(db->get(), "", 100);
    EXPECT_TRUE(rows.ok()) << rows.error();
    if (rows)
        for (const auto& r : *rows) out.push_back(r.text + " @" + r.app);
    return out;
}

}  // namespace

// A logout's SIGTERM that comes right after the paste keys: the row of the dictation, which is
// written after the paste, is in the history once the program has ended, and the program ends
// with 0. Another connection holds the database's write lock until the program's end waits for
// the row, so the signal surely comes between the paste and the row.
TEST_F(DictationE2E, ATerminationSignalRightAfterThePasteStillStoresTheRow) {
    install_stand_in_engine();
    ASSERT_NO_FATAL_FAILURE(start());
    sqlite3* db = nullptr;
    const int opened = sqlite3_open((app_dir() / "history.db").c_str(), &db);
    // Closed however the test stops: closing also rolls back a transaction still open, so a test
    // that stops early never leaves the program's history writes held.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(db, &sqlite3_close);
    ASSERT_EQ(opened, SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

    ASSERT_NO_FATAL_FAILURE(dictate(long_speech_));
    const bool pasted = target_->wait_for(std::string("paste ") + kAfterRule, 1, 30s);
    ASSERT_EQ(::kill(program_->process().pid(), SIGTERM), 0);
    const bool waited = program_->wait_for_out(kEndWaitLine);
    EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    connection.reset();
    EXPECT_TRUE(pasted) << "the dictation never reached the window";
    EXPECT_TRUE(waited) << "the end did not wait for the dictation's history row";
    EXPECT_EQ(program_->wait_exit(), 0);
    EXPECT_EQ(stored_rows(app_dir()), (std::vector<std::string>{std::string(kAfterRule) + " @" + kTargetProgram}));
    EXPECT_EQ(program_->process().err().count("[history]"), 0u);
}

namespace {

// A clipboard manager of the desktop (xfce4-clipman) with a private home, running once it owns
// CLIPBOARD_MANAGER. This one takes no SAVE_TARGETS: it copies what each new owner of CLIPBOARD
// offers and offers it again when that owner goes.
class ClipboardManager {
public:
    explicit ClipboardManager(const fs::path& home) {
        fs::create_directories(home);
        auto env = desktop_environment();
        env["HOME"] = home.string();
        env["XDG_CONFIG_HOME"] = (home / ".config").string();
        env["XDG_DATA_HOME"] = (home / ".local" / "share").string();
        env["XDG_CACHE_HOME"] = (home / ".cache").string();
        manager_ = DesktopProgram::start({"xfce4-clipman"}, env);
        XDisplay x;
        if (!manager_ || !x || !wait_until([&] { return x.selection_owned("CLIPBOARD_MANAGER"); }, 30s))
            error_ = "xfce4-clipman did not take CLIPBOARD_MANAGER";
    }
    // Empty when it runs and owns CLIPBOARD_MANAGER.
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<DesktopProgram> manager_;
    std::string error_;
};

}  // namespace

// The user's clipboard text, which the program serves again after a dictation, outlives the
// program's end by the tray's quit when a clipboard manager runs: what the program leaves on
// CLIPBOARD at its end is the user's text, never the dictation.
TEST_F(DictationE2E, AClipboardManagerKeepsTheUsersClipboardAfterTheEnd) {
    ClipboardManager manager(home_ / "clipman");
    ASSERT_EQ(manager.error(), "");

    install_stand_in_engine();
    ASSERT_NO_FATAL_FAILURE(start());  // puts the user's text on CLIPBOARD
    ASSERT_NO_FATAL_FAILURE(dictate(long_speech_));
    ASSERT_TRUE(wait_count("history-changed", 1)) << json(main_events()).dump();
    ASSERT_TRUE(target_->wait_for(std::string("paste ") + kAfterRule));
    ASSERT_TRUE(wait_until([&] { return xclip_get() == kSentinel; })) << "the user's text did not come back";

    auto driver = program_->driver();
    ASSERT_TRUE(driver.ok()) << driver.error();
    (void)(*driver)->choose_tray_item("main-tray", "quit");  // the answer may not come back
    EXPECT_EQ(program_->wait_exit(), 0);
    EXPECT_TRUE(wait_until([&] { return xclip_get() == kSentinel; }))
        << "the user's clipboard is gone with the program: " << xclip_get().value_or("(none)");
}
