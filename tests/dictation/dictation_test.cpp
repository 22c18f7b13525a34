// The dictation worker end to end inside the process: the stand-in engine as a real child process,
// a real history database, the real AI clean-up against a fake service on 127.0.0.1; only the
// paste (and, where a row needs it, the recording-file write) is a fake.
#include "dictation/dictation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/recent_events.h"
#include "engine/recording_file.h"
#include "history/history.h"
#include "support/console_capture.h"
#include "support/fake_http.h"
#include "support/recording_sink.h"
#include "support/special_files.h"

namespace fs = std::filesystem;

namespace zirv {
namespace {

using test::ConsoleCapture;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test::RecordingSink;

// ---- replacement rules

struct RuleCase {
    const char* name;
    std::string text;
    std::vector<Replacement> rules;
    std::string expected;
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class Rules : public testing::TestWithParam<RuleCase> {};

TEST_P(Rules, Apply) { EXPECT_EQ(apply_replacements(GetParam().text, GetParam().rules), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Rules,
    testing::Values(
        RuleCase{"LaterRulesSeeEarlierResults", "ab", {{"a", "b", true}, {"b", "c", true}}, "cc"},
        RuleCase{"DisabledRuleChangesNothing", "ab", {{"a", "x", false}}, "ab"},
        RuleCase{"EmptyFromChangesNothing", "ab", {{"", "x", true}}, "ab"},
        RuleCase{"EmptyToDeletes", "えーと、テストです", {{"えーと、", "", true}}, "テストです"},
        RuleCase{"DeletingEverythingGivesEmpty", "abab", {{"ab", "", true}}, ""},
        RuleCase{"NonOverlappingLeftToRight", "aaaaa", {{"aa", "b", true}}, "bba"},
        RuleCase{"InsertedTextIsNotRescanned", "aa", {{"a", "aa", true}}, "aaaa"},
        RuleCase{"CaseSensitiveAndByteExact", "Zirv zirv ＺＩＲＶ", {{"zirv", "ZIRV", true}}, "Zirv ZIRV ＺＩＲＶ"},
        RuleCase{"NoRules", "そのまま", {}, "そのまま"},
        RuleCase{"EmptyText", "", {{"a", "b", true}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one run

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zirv-dictation-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

void write_file(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out{};
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', at)) {
        out.push_back(text.substr(at, nul - at));
        at = nul + 1;
    }
    return out;
}

void clear_recent_events() {
    auto guard = recent_events().mutex.lock_or_die();
    recent_events().lines.clear();
}

// "status=認識中…" for a text payload, the bare name for null.
std::vector<std::string> describe(const std::vector<test::RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        auto payload = nlohmann::json::parse(e.payload);
        if (payload.is_null()) out.push_back(e.name);
        else if (payload.is_string()) out.push_back(e.name + "=" + payload.get<std::string>());
        else out.push_back(e.name + "=" + e.payload);
    }
    return out;
}

FakeReply chat_reply(std::string text) {
    nlohmann::json body = {{"choices", {{{"message", {{"content", text}}}}}}};
    return test::reply(200, body.dump(), {{"Content-Type", "application/json"}});
}

// Everything a case can change about one run; the defaults make a full, successful one.
struct RunSetup {
    uint32_t rate = 16000;
    size_t samples = 16000;
    bool stream_open = true;
    std::string engine_stdout = "ab\n";
    std::string engine_stderr;
    int engine_exit = 0;
    bool engine_installed = true;
    std::optional<std::string> wav_error;
    bool real_recording_file = false;  // the recording file where the program writes it
    std::optional<std::string> paste_error;
    bool history_open = true;
    bool sink_accepts = true;
    std::optional<FakeReply> ai_reply;  // AI on, against a fake service answering this
    std::string unreadable_key_reason;  // a stored key the key store cannot give now, and why
    std::string app = "gedit";
    Settings settings = [] {
        Settings s = default_settings();
        s.model = "base";
        s.restore_clipboard = true;
        s.auto_enter = false;
        return s;
    }();
};

// What one run left behind. "{root}" in expected texts stands for the run's folder.
struct Outcome {
    std::vector<std::string> events{};
    std::vector<std::string> out{};
    std::vector<std::string> err{};
    std::vector<std::string> recent{};
    std::vector<std::string> pasted{};  // "text" plus " restore=R enter=E"
    std::vector<std::string> rows{};  // "text @app"
    size_t ai_requests = 0;
};

class DictationRun {
public:
    explicit DictationRun(const RunSetup& setup) : setup_(setup) {
        const fs::path bin = root() / "bin";
        fs::create_directories(bin);
        if (setup.engine_installed) {
            fs::copy_file(fs::path(ZIRV_SOURCE_DIR) / "tests/engine/fixtures/fake-whisper-cli", bin / "whisper-cli");
            fs::permissions(bin / "whisper-cli", fs::perms::owner_all);
        }
        write_file(bin / "stdout", setup.engine_stdout);
        write_file(bin / "stderr", setup.engine_stderr);
        write_file(bin / "exit", std::to_string(setup.engine_exit));
        write_file(root() / "models" / "ggml-base.bin", "model");
        if (setup.history_open) {
            auto db = HistoryDb::open(root() / "history");
            EXPECT_TRUE(db.ok());
            if (db) db_ = std::move(*db);
        }
        sink.set_accept(setup.sink_accepts);
    }

    const fs::path& root() const { return dir_.root(); }
    fs::path bin() const { return root() / "bin"; }

    DictationDeps deps() {
        DictationDeps d = core_dictation_deps(root());
        if (!setup_.real_recording_file) d.write_wav = [this](const std::vector<float>& samples) -> Result<fs::path> {
            if (setup_.wav_error) return err(*setup_.wav_error);
            const fs::path file = root() / kRecordingFileName;
            if (auto w = write_wav_file(file, samples); !w) return err(w.error());
            return file;
        };
        d.paste = [this](std::string_view text, bool restore, bool enter) -> Status {
            outcome_.pasted.push_back(std::string(text) + " restore=" + std::to_string(restore) +
                                      " enter=" + std::to_string(enter));
            if (setup_.paste_error) return err(*setup_.paste_error);
            return {};
        };
        d.insert_history = [this](std::string_view text, std::string_view app) {
            return insert_history(db_.get(), text, app);
        };
        if (!setup_.unreadable_key_reason.empty())
            d.unreadable_key_reason = [reason = setup_.unreadable_key_reason] { return reason; };
        return d;
    }

    DictationJob job() {
        DictationJob j;
        j.events = &sink;
        j.settings = setup_.settings;
        j.app = setup_.app;
        j.samples.assign(setup_.samples, 0.1f);
        j.sample_rate = setup_.rate;
        j.stream_open = setup_.stream_open;
        return j;
    }

    // Runs the worker once on this thread and collects everything it left behind.
    Outcome go() {
        std::optional<FakeHttpServer> server;
        if (setup_.ai_reply) {
            server.emplace([reply = *setup_.ai_reply](const FakeRequest&) { return reply; });
            setup_.settings.ai.enabled = true;
            setup_.settings.ai.api_key = "sk-test";
            setup_.settings.ai.base_url = server->url("/v1");
        }
        clear_recent_events();
        {
            ConsoleCapture out(1), err(2);
            run_dictation(job(), deps());
            outcome_.out = lines_of(out.text());
            outcome_.err = lines_of(err.text());
        }
        outcome_.events = describe(sink.events());
        outcome_.recent = recent_events_snapshot();
        if (db_) {
            auto rows = list_history(db_.get(), "", 100);
            EXPECT_TRUE(rows.ok());
            if (rows)
                for (const auto& r : *rows) outcome_.rows.push_back(r.text + " @" + r.app);
        }
        if (server) outcome_.ai_requests = server->request_count();
        return outcome_;
    }

    RecordingSink sink;

private:
    RunSetup setup_;
    TempDir dir_;
    std::unique_ptr<HistoryDb> db_;
    Outcome outcome_;
};

std::vector<std::string> with_root(std::vector<std::string> texts, const fs::path& root) {
    for (auto& t : texts)
        for (size_t at = t.find("{root}"); at != std::string::npos; at = t.find("{root}"))
            t.replace(at, 6, root.string());
    return texts;
}

const std::string kRefused = "APIキーが正しくないか、権限がありません（401 Unauthorized）: bad key";
const std::string kWavLine = "[audio] wav={root}/zirv_last.wav";

struct WorkerCase {
    const char* name;
    std::function<void(RunSetup&)> arrange;
    Outcome expected;
};
void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

Outcome full_run(std::string rule_text, std::string recognised = "ab") {
    return Outcome{.events = {"status=認識中…", "transcription=" + rule_text, "status=", "history-changed"},
                   .out = {kWavLine, "[transcribe] 「" + recognised + "」"},
                   .pasted = {rule_text + " restore=1 enter=0"},
                   .rows = {rule_text + " @gedit"}};
}

Outcome skipped() {
    return Outcome{.events = {"status="}, .out = {"[hotkey] （短すぎ/無音のためスキップ）"}};
}

class Worker : public testing::TestWithParam<WorkerCase> {};

TEST_P(Worker, EventsLinesPasteAndRow) {
    RunSetup setup;
    if (GetParam().arrange) GetParam().arrange(setup);
    DictationRun run(setup);
    const Outcome got = run.go();
    const Outcome& want = GetParam().expected;
    EXPECT_EQ(got.events, with_root(want.events, run.root()));
    EXPECT_EQ(got.out, with_root(want.out, run.root()));
    EXPECT_EQ(got.err, with_root(want.err, run.root()));
    EXPECT_EQ(got.recent, with_root(want.recent, run.root()));
    EXPECT_EQ(got.pasted, want.pasted);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.ai_requests, want.ai_requests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Worker,
    testing::Values(
        WorkerCase{"PlainRun", nullptr, full_run("ab")},
        WorkerCase{"RulesApplyAfterTheRecognisedLine",
                   [](RunSetup& s) { s.settings.replacements = {{"a", "b", true}, {"b", "c", true}}; }, full_run("cc")},
        WorkerCase{"OneSeventhOfASecondAt48kGoesOn",
                   [](RunSetup& s) {
                       s.rate = 48000;
                       s.samples = 6857;
                   },
                   full_run("ab")},
        WorkerCase{"OneSampleFewerAt48kIsSkipped",
                   [](RunSetup& s) {
                       s.rate = 48000;
                       s.samples = 6856;
                   },
                   skipped()},
        WorkerCase{"OneSeventhOfASecondAt16kGoesOn", [](RunSetup& s) { s.samples = 2285; }, full_run("ab")},
        WorkerCase{"OneSampleFewerAt16kIsSkipped", [](RunSetup& s) { s.samples = 2284; }, skipped()},
        WorkerCase{"NoSamples", [](RunSetup& s) { s.samples = 0; }, skipped()},
        WorkerCase{"NoMicrophoneStreamSaysSo",
                   [](RunSetup& s) {
                       s.stream_open = false;
                       s.samples = 0;
                   },
                   Outcome{.events = {"status="},
                           .out = {"[hotkey] （短すぎ/無音のためスキップ）"},
                           .err = {"[audio] （マイクが使えないためスキップ）"}}},
        WorkerCase{"StreamLostNearTheEndKeepsItsAudio", [](RunSetup& s) { s.stream_open = false; },
                   full_run("ab")},
        WorkerCase{"RecordingFileNotWritten", [](RunSetup& s) { s.wav_error = "No space left on device"; },
                   Outcome{.events = {"status="}, .err = {"[audio] WAV書き出し失敗: No space left on device"}}},
        WorkerCase{"EngineMissing", [](RunSetup& s) { s.engine_installed = false; },
                   Outcome{.events = {"status=認識中…", "status=認識エラー: whisper-cli が見つかりません（{root}/bin に配置）"},
                           .out = {kWavLine},
                           .err = {"[transcribe] エラー: whisper-cli が見つかりません（{root}/bin に配置）"}}},
        WorkerCase{"ModelMissing", [](RunSetup& s) { s.settings.model = "small"; },
                   Outcome{.events = {"status=認識中…", "status=認識エラー: モデルが見つかりません: {root}/models/ggml-small.bin"},
                           .out = {kWavLine},
                           .err = {"[transcribe] エラー: モデルが見つかりません: {root}/models/ggml-small.bin"}}},
        WorkerCase{"EngineExitsNonZero",
                   [](RunSetup& s) {
                       s.engine_exit = 3;
                       s.engine_stderr = "  model load failed \n";
                   },
                   Outcome{.events = {"status=認識中…", "status=認識エラー: whisper-cli 異常終了: model load failed"},
                           .out = {kWavLine},
                           .err = {"[transcribe] エラー: whisper-cli 異常終了: model load failed"},
                           .recent = {"whisper-cli 異常終了: model load failed"}}},
        WorkerCase{"OnlyAnnotations", [](RunSetup& s) { s.engine_stdout = "[BLANK_AUDIO]\n (music) \n"; },
                   Outcome{.events = {"status=認識中…", "status="},
                           .out = {kWavLine, "[transcribe] （認識結果が空）"}}},
        WorkerCase{"RulesDeleteTheWholeText", [](RunSetup& s) { s.settings.replacements = {{"ab", "", true}}; },
                   full_run("")},
        WorkerCase{"RulesDeleteTheWholeTextWithAiOn",
                   [](RunSetup& s) {
                       s.settings.replacements = {{"ab", "", true}};
                       s.ai_reply = chat_reply("never asked");
                   },
                   Outcome{.events = {"status=認識中…", "transcription=", "status=AI整形中…", "status=", "history-changed"},
                           .out = {kWavLine, "[transcribe] 「ab」", "[ai] 整形を依頼: provider=openai preset=tidy",
                                   "[ai] 整形しました（0文字 → 0文字）"},
                           .pasted = {" restore=1 enter=0"},
                           .rows = {" @gedit"}}},
        WorkerCase{"AiKeyOfBlanksOnly",
                   [](RunSetup& s) {
                       s.settings.ai.enabled = true;
                       s.settings.ai.api_key = " \u3000\t";
                   },
                   full_run("ab")},
        WorkerCase{"AiOnWithAStoredKeyTheKeyringCannotGive",
                   [](RunSetup& s) {
                       s.settings.ai.enabled = true;
                       s.unreadable_key_reason = "the keyring \"Login\" is locked";
                   },
                   [] {
                       Outcome o = full_run("ab");
                       o.err = {"[ai] 整形を省略（認識テキストをそのまま挿入）: 保存済みのAPIキーを今は読めません: "
                                "the keyring \"Login\" is locked"};
                       return o;
                   }()},
        WorkerCase{"AiOffWithAStoredKeyTheKeyringCannotGive",
                   [](RunSetup& s) { s.unreadable_key_reason = "the keyring \"Login\" is locked"; }, full_run("ab")},
        WorkerCase{"AiTidiesTheText",
                   [](RunSetup& s) {
                       s.engine_stdout = "えー テスト\n";
                       s.settings.ai.provider = "deepseek";
                       s.settings.ai.active_preset = "organize";
                       s.ai_reply = chat_reply("テスト。");
                   },
                   Outcome{.events = {"status=認識中…", "transcription=えー テスト", "status=AI整形中…", "status=",
                                      "history-changed"},
                           .out = {kWavLine, "[transcribe] 「えー テスト」", "[ai] 整形を依頼: provider=deepseek preset=organize",
                                   "[ai] 整形しました（6文字 → 4文字）"},
                           .pasted = {"テスト。 restore=1 enter=0"},
                           .rows = {"テスト。 @gedit"},
                           .ai_requests = 1}},
        WorkerCase{"AiRefusedThenPasted",
                   [](RunSetup& s) { s.ai_reply = test::reply(401, R"({"error":{"message":"bad key"}})"); },
                   Outcome{.events = {"status=認識中…", "transcription=ab", "status=AI整形中…", "ai-error=" + kRefused,
                                      "status=AI整形に失敗（そのまま入力しました）: " + kRefused, "history-changed"},
                           .out = {kWavLine, "[transcribe] 「ab」", "[ai] 整形を依頼: provider=openai preset=tidy"},
                           .err = {"[ai] 整形に失敗（認識テキストをそのまま挿入）: " + kRefused},
                           .recent = {"ai: 整形に失敗 " + kRefused},
                           .pasted = {"ab restore=1 enter=0"},
                           .rows = {"ab @gedit"},
                           .ai_requests = 1}},
        WorkerCase{"AiRefusedThenPasteFails",
                   [](RunSetup& s) {
                       s.ai_reply = test::reply(401, R"({"error":{"message":"bad key"}})");
                       s.paste_error = "クリップボードを開けません";
                   },
                   Outcome{.events = {"status=認識中…", "transcription=ab", "status=AI整形中…", "ai-error=" + kRefused,
                                      "status=挿入失敗: クリップボードを開けません", "history-changed"},
                           .out = {kWavLine, "[transcribe] 「ab」", "[ai] 整形を依頼: provider=openai preset=tidy"},
                           .err = {"[ai] 整形に失敗（認識テキストをそのまま挿入）: " + kRefused,
                                   "[inject] 挿入失敗: クリップボードを開けません"},
                           .recent = {"ai: 整形に失敗 " + kRefused, "inject: 挿入失敗 app=gedit err=クリップボードを開けません"},
                           .pasted = {"ab restore=1 enter=0"},
                           .rows = {"ab @gedit"},
                           .ai_requests = 1}},
        WorkerCase{"PasteFailsRowIsStillWritten",
                   [](RunSetup& s) {
                       s.paste_error = "キー送信失敗";
                       s.app = "";
                   },
                   Outcome{.events = {"status=認識中…", "transcription=ab", "status=挿入失敗: キー送信失敗", "history-changed"},
                           .out = {kWavLine, "[transcribe] 「ab」"},
                           .err = {"[inject] 挿入失敗: キー送信失敗"},
                           .recent = {"inject: 挿入失敗 app= err=キー送信失敗"},
                           .pasted = {"ab restore=1 enter=0"},
                           .rows = {"ab @"}}},
        WorkerCase{"PasteFlagsInTheirOrder",
                   [](RunSetup& s) {
                       s.settings.restore_clipboard = false;
                       s.settings.auto_enter = true;
                   },
                   Outcome{.events = {"status=認識中…", "transcription=ab", "status=", "history-changed"},
                           .out = {kWavLine, "[transcribe] 「ab」"},
                           .pasted = {"ab restore=0 enter=1"},
                           .rows = {"ab @gedit"}}},
        WorkerCase{"HistoryNotOpen", [](RunSetup& s) { s.history_open = false; },
                   Outcome{.events = {"status=認識中…", "transcription=ab", "status="},
                           .out = {kWavLine, "[transcribe] 「ab」"},
                           .err = {"[history] 記録失敗: 履歴DBが未初期化"},
                           .pasted = {"ab restore=1 enter=0"}}},
        WorkerCase{"EventsThatCannotBeSentChangeNothing", [](RunSetup& s) { s.sink_accepts = false; }, full_run("ab")}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO or a folder where the model file should be is no model: the dictation reports it missing
// at once and never starts the engine, which would wait for good reading a FIFO (the stand-in,
// like the real engine, reads the model first).
TEST(WorkerEngine, AModelThatIsNoFileIsMissingNeverAWait) {
    for (test::Special kind : {test::Special::fifo, test::Special::folder}) {
        SCOPED_TRACE(test::special_name(kind));
        DictationRun run{RunSetup{}};
        const fs::path model = run.root() / "models" / "ggml-base.bin";
        fs::remove(model);
        test::plant(model, kind);
        auto got = test::answer_within([&] { return run.go(); }, {model});
        ASSERT_TRUE(got) << "the dictation waited on the model " << test::special_name(kind);
        const std::string missing = "モデルが見つかりません: {root}/models/ggml-base.bin";
        EXPECT_EQ(got->events, with_root({"status=認識中…", "status=認識エラー: " + missing}, run.root()));
        EXPECT_EQ(got->err, with_root({"[transcribe] エラー: " + missing}, run.root()));
        EXPECT_TRUE(got->pasted.empty());
        EXPECT_FALSE(fs::exists(run.bin() / "args")) << "the engine was started";
    }
}

TEST(WorkerEngine, GetsItsRecordingModelLanguageAndDictionary) {
    RunSetup setup;
    setup.rate = 48000;
    setup.samples = 48000;
    setup.settings.language = "en";
    setup.settings.dictionary = "ZIRV, whisper";
    setup.real_recording_file = true;
    ::unsetenv("XDG_RUNTIME_DIR");  // the private temporary folder is then <app folder>/tmp
    DictationRun run(setup);
    const Outcome got = run.go();
    const fs::path recording = run.root() / "tmp" / kRecordingFileName;
    EXPECT_EQ(got.out.at(0), "[audio] wav=" + recording.string());
    const auto args = split_nul(read_file(run.bin() / "args"));
    auto after = [&](std::string_view flag) -> std::string {
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == flag) return args[i + 1];
        return "(missing)";
    };
    EXPECT_EQ(after("-m"), (run.root() / "models" / "ggml-base.bin").string());
    EXPECT_EQ(after("-f"), recording.string());
    EXPECT_EQ(after("-l"), "en");
    EXPECT_EQ(after("--prompt"), "ZIRV、whisper");
    EXPECT_EQ(read_file(run.bin() / "wav"), "valid\n");
    // One second at 48 kHz becomes one second at 16 kHz: 16000 samples of two bytes after the header.
    EXPECT_EQ(fs::file_size(recording), 44u + 2u * 16000u);
}

// Two runs overlap: while the first one's engine runs, the second may not rewrite the recording
// the first engine reads.
TEST(WorkerEngine, OneRunAtATimeWritesTheRecordingAndRunsTheEngine) {
    TempDir dir;
    const fs::path file = dir.root() / kRecordingFileName;
    std::mutex m;
    std::condition_variable cv;
    bool second_wrote = false;
    std::vector<std::string> order;
    std::thread second;
    std::vector<std::string> pasted;

    std::function<DictationDeps(std::string)> deps_for = [&](std::string name) {
        DictationDeps d;
        d.write_wav = [&, name](const std::vector<float>& samples) -> Result<fs::path> {
            if (auto w = write_wav_file(file, samples); !w) return err(w.error());
            std::lock_guard lock(m);
            order.push_back(name + " wrote");
            if (name == "second") second_wrote = true;
            cv.notify_all();
            return file;
        };
        d.resolve_engine = [&](std::string_view) -> Result<EnginePaths> { return EnginePaths{"engine", "model"}; };
        d.run_engine = [&, name](const EnginePaths&, const fs::path& recording, std::string_view,
                                 std::string_view) -> Result<std::string> {
            if (name == "first") {
                second = std::thread([&] {
                    DictationJob job;
                    job.samples.assign(32000, 0.2f);  // two seconds: a different file size
                    run_dictation(std::move(job), deps_for("second"));
                });
                std::unique_lock lock(m);
                // Give the second run every chance to reach its write; with the lock it never can.
                cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_wrote; });
                EXPECT_FALSE(second_wrote);
            }
            const auto size = fs::file_size(recording);
            std::lock_guard lock(m);
            order.push_back(name + " engine read " + std::to_string((size - 44) / 2));
            return name;
        };
        d.paste = [&](std::string_view text, bool, bool) -> Status {
            std::lock_guard lock(m);
            pasted.emplace_back(text);
            return {};
        };
        d.insert_history = [](std::string_view, std::string_view) -> Status { return {}; };
        return d;
    };

    DictationJob first;
    first.samples.assign(16000, 0.1f);
    {
        ConsoleCapture out(1);
        run_dictation(std::move(first), deps_for("first"));
        second.join();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first wrote", "first engine read 16000", "second wrote",
                                               "second engine read 32000"}));
    // Pastes run outside the engine lock, so their order is not fixed.
    std::sort(pasted.begin(), pasted.end());
    EXPECT_EQ(pasted, (std::vector<std::string>{"first", "second"}));
}

// The foreground application is asked beside the engine, not before it starts, and its answer
// names the history row in place of what the job carried.
TEST(WorkerEngine, AsksForTheForegroundApplicationWhileTheEngineRuns) {
    TempDir dir;
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    bool engine_saw_the_question = false;
    std::string row_app;

    DictationDeps d;
    d.write_wav = [&](const std::vector<float>& samples) -> Result<fs::path> {
        const fs::path file = dir.root() / kRecordingFileName;
        if (auto w = write_wav_file(file, samples); !w) return err(w.error());
        return file;
    };
    d.resolve_engine = [](std::string_view) -> Result<EnginePaths> { return EnginePaths{"engine", "model"}; };
    d.run_engine = [&](const EnginePaths&, const fs::path&, std::string_view, std::string_view) -> Result<std::string> {
        std::unique_lock lock(m);
        engine_saw_the_question = cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; });
        return std::string("text");
    };
    d.paste = [](std::string_view, bool, bool) -> Status { return {}; };
    d.insert_history = [&](std::string_view, std::string_view app) -> Status {
        row_app = app;
        return {};
    };

    DictationJob job;
    job.samples.assign(16000, 0.2f);
    job.app = "at the stop";
    job.find_app = [&] {
        std::lock_guard lock(m);
        asked = true;
        cv.notify_all();
        return std::string("xterm");
    };
    test::ConsoleCapture out(1), errs(2);
    run_dictation(std::move(job), d);
    EXPECT_TRUE(engine_saw_the_question);
    EXPECT_EQ(row_app, "xterm");
}

// ---- the program's end

// A worker with stand-in steps that reports where it is and can be held at its engine run or its
// paste until the test lets it go.
class HeldWorker {
public:
    enum class Hold { engine, paste };

    HeldWorker(DictationEnd& end, Hold hold) : hold_(hold) {
        deps_.write_wav = [this](const std::vector<float>& samples) -> Result<fs::path> {
            const fs::path file = dir_.root() / kRecordingFileName;
            if (auto w = write_wav_file(file, samples); !w) return err(w.error());
            return file;
        };
        deps_.resolve_engine = [](std::string_view) -> Result<EnginePaths> { return EnginePaths{"engine", "model"}; };
        deps_.run_engine = [this](const EnginePaths&, const fs::path&, std::string_view,
                                  std::string_view) -> Result<std::string> {
            if (hold_ == Hold::engine) reach_and_wait("engine");
            return std::string("text");
        };
        deps_.paste = [this](std::string_view text, bool, bool) -> Status {
            if (hold_ == Hold::paste) reach_and_wait("paste");
            note("pasted " + std::string(text));
            return {};
        };
        deps_.insert_history = [this](std::string_view text, std::string_view) -> Status {
            note("row " + std::string(text));
            return {};
        };
        deps_.end = &end;
        DictationJob job;
        job.events = &sink_;
        job.samples.assign(16000, 0.2f);
        thread_ = std::thread([this, job = std::move(job)]() mutable {
            ConsoleCapture out(1), errs(2);
            run_dictation(std::move(job), deps_);
            std::lock_guard lock(m_);
            err_ = lines_of(errs.text());
        });
    }
    ~HeldWorker() {
        let_go();
        if (thread_.joinable()) thread_.join();
    }

    // Waits until the worker is held where it was told to stop.
    bool wait_held() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
    }
    void let_go() {
        std::lock_guard lock(m_);
        go_ = true;
        cv_.notify_all();
    }
    void join() { thread_.join(); }
    std::vector<std::string> done() {
        std::lock_guard lock(m_);
        return done_;
    }
    std::vector<std::string> err_lines() {
        std::lock_guard lock(m_);
        return err_;
    }
    std::vector<std::string> events() { return describe(sink_.events()); }

private:
    void reach_and_wait(const char*) {
        std::unique_lock lock(m_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return go_; });
    }
    void note(std::string what) {
        std::lock_guard lock(m_);
        done_.push_back(std::move(what));
    }

    Hold hold_;
    TempDir dir_;
    RecordingSink sink_;
    DictationDeps deps_;
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false, go_ = false;
    std::vector<std::string> done_, err_;
    std::thread thread_;
};

// A worker that has begun its paste when the end begins is waited for until its row is written,
// within the end's bound.
TEST(WorkerAtTheEnd, APasteUnderWayIsWaitedForUntilItsRowIsWritten) {
    DictationEnd end;
    HeldWorker worker(end, HeldWorker::Hold::paste);
    ASSERT_TRUE(worker.wait_held()) << "the worker never reached its paste";

    // Still pasting: the bound passes and the end says so.
    EXPECT_FALSE(end.end(std::chrono::milliseconds(100)));
    EXPECT_TRUE(worker.done().empty());

    // Let go from another thread while the end waits: it returns only after the row.
    std::thread release([&] { worker.let_go(); });
    EXPECT_TRUE(end.end(std::chrono::seconds(10)));
    EXPECT_EQ(worker.done(), (std::vector<std::string>{"pasted text", "row text"}));
    release.join();
    worker.join();
    EXPECT_TRUE(worker.err_lines().empty());
}

// A worker still recognising when the end begins is not waited for, and once it has its text it
// neither pastes nor stores it: it says so on standard error and returns the page to idle.
TEST(WorkerAtTheEnd, ADictationStillRecognisedIsDroppedWithoutPasteOrRow) {
    DictationEnd end;
    HeldWorker worker(end, HeldWorker::Hold::engine);
    ASSERT_TRUE(worker.wait_held()) << "the worker never reached its engine run";
    EXPECT_TRUE(end.end(std::chrono::seconds(10))) << "the end waited for a worker that had not begun its paste";
    EXPECT_TRUE(end.ended());
    worker.let_go();
    worker.join();
    EXPECT_TRUE(worker.done().empty()) << worker.done().front();
    EXPECT_EQ(worker.err_lines(), (std::vector<std::string>{kEndingDropLine}));
    EXPECT_EQ(worker.events(), (std::vector<std::string>{"status=認識中…", "transcription=text", "status="}));
}

}  // namespace
}  // namespace zirv
