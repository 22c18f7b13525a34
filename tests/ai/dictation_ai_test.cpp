// One dictation with the AI clean-up on, the service being a fake on 127.0.0.1: the worker's AI
// step goes through the real cleanup_text; only the engine, the paste and the history are fakes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "ai/cleanup.h"
#include "dictation/dictation.h"
#include "support/fake_http.h"
#include "support/recording_sink.h"

namespace fs = std::filesystem;

namespace zirv {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

// Collects what one run leaves behind. The fakes set up by dictate hold references to it, so it
// has to stay alive until run_dictation has returned.
struct DictationRun {
    std::vector<std::string> pasted;
    std::vector<std::string> stored;
    test::RecordingSink sink;
};

// Starts from the core dependencies and replaces five of them. The AI step is not among those, so
// it sends a real HTTP request to the given server.
void dictate(const FakeHttpServer& server, DictationRun& run) {
    // The process id keeps test programs running at the same time apart. Both tests share the
    // name, which is why the directory is removed at the end.
    fs::path dir = fs::temp_directory_path() / ("zirv-dict-ai-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    DictationDeps deps = core_dictation_deps(dir);
    deps.write_wav = [dir](const std::vector<float>&) -> Result<fs::path> { return dir / "zirv_last.wav"; };
    deps.resolve_engine = [dir](std::string_view) -> Result<EnginePaths> {
        return EnginePaths{dir / "whisper-cli", dir / "ggml-small.bin"};
    };
    deps.run_engine = [](const EnginePaths&, const fs::path&, std::string_view, std::string_view) -> Result<std::string> {
        return std::string("えー テスト");
    };
    deps.paste = [&run](std::string_view text, bool, bool) -> Status {
        run.pasted.emplace_back(text);
        return {};
    };
    deps.insert_history = [&run](std::string_view text, std::string_view) -> Status {
        run.stored.emplace_back(text);
        return {};
    };

    DictationJob job;
    job.events = &run.sink;
    job.settings = default_settings();
    job.settings.ai.enabled = true;
    job.settings.ai.api_key = "sk-test";
    job.settings.ai.base_url = server.url("/v1");
    // 16000 zero samples at 16000 Hz are one second of silence. The text comes from the run_engine
    // fake and not from the sound.
    job.samples.assign(16000, 0.0f);
    job.sample_rate = 16000;
    run_dictation(std::move(job), deps);
    fs::remove_all(dir);
}

// Status payloads are JSON strings, so each is parsed to get the bare text; a payload of two
// quotes becomes the empty string.
std::vector<std::string> statuses(const DictationRun& run) {
    std::vector<std::string> out;
    for (const auto& e : run.sink.named("status")) out.push_back(nlohmann::json::parse(e.payload).get<std::string>());
    return out;
}

TEST(DictationWithAi, PastesTheServiceText) {
    FakeHttpServer server([](const FakeRequest&) {
        return test::reply(200, R"({"choices":[{"message":{"content":"テスト。"}}]})");
    });
    DictationRun run;
    dictate(server, run);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_NE(server.requests()[0].body.find("えー テスト"), std::string::npos);
    EXPECT_EQ(run.pasted, std::vector<std::string>{"テスト。"});
    EXPECT_EQ(run.stored, std::vector<std::string>{"テスト。"});
    auto s = statuses(run);
    ASSERT_FALSE(s.empty());
    EXPECT_NE(std::find(s.begin(), s.end(), "AI整形中…"), s.end());
    EXPECT_EQ(s.back(), "");
    EXPECT_TRUE(run.sink.named("ai-error").empty());
}

TEST(DictationWithAi, RefusedKeyPastesTheRecognisedText) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(401, R"({"error":{"message":"bad key"}})"); });
    DictationRun run;
    dictate(server, run);
    const std::string error = "APIキーが正しくないか、権限がありません（401 Unauthorized）: bad key";
    auto ai_errors = run.sink.named("ai-error");
    ASSERT_EQ(ai_errors.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(ai_errors[0].payload), error);
    // A refused request must not cost the user the dictation: paste and history both get the
    // engine's text unchanged.
    EXPECT_EQ(run.pasted, std::vector<std::string>{"えー テスト"});
    EXPECT_EQ(run.stored, std::vector<std::string>{"えー テスト"});
    auto s = statuses(run);
    ASSERT_FALSE(s.empty());
    // After a failure the last status is the error, where a successful run ends with an empty one.
    EXPECT_EQ(s.back(), "AI整形に失敗（そのまま入力しました）: " + error);
}

}  // namespace
}  // namespace zirv
