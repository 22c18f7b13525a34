// The real engine, built from source by scripts/build-engine, on a generated tiny model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/fixtures/tiny_model.h"
#include "engine/locator.h"
#include "engine/recording_file.h"
#include "engine/run.h"
#include "engine/temp_tree.h"

namespace zirv {
namespace {

class RealEngine : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(ZIRV_TEST_ENGINE)) << "build the target zirv_test_engine first";
        app_.make("bin/");
        std::filesystem::copy_file(ZIRV_TEST_ENGINE, app_.root() / "bin/whisper-cli");
        app_.make("models/");
        ASSERT_TRUE(test::write_tiny_model(app_.root() / "models/ggml-tiny-test.bin"));

        // Half a second of a 440 Hz tone captured at 48 kHz, through the same path as a dictation.
        std::vector<float> captured(24000);
        for (std::size_t i = 0; i < captured.size(); ++i)
            captured[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
        recording_ = app_.root() / "zirv_last.wav";
        ASSERT_TRUE(write_wav_file(recording_, resample_to_16k(captured, 48000)).ok());
    }

    test::TempTree app_;
    std::filesystem::path recording_;
};

TEST_F(RealEngine, TranscribesThroughTheLocatedEngineAndCleansTheOutput) {
    auto paths = resolve_engine(app_.root(), "tiny-test");
    ASSERT_TRUE(paths.ok()) << paths.error();
    // The engine prints the token on a line of its own after an empty line, with a leading blank.
    auto text = run_engine(*paths, recording_, "ja", "東京, 大阪");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "tiny model speaking");

    auto detected = run_engine(*paths, recording_, "auto", "");
    ASSERT_TRUE(detected.ok()) << detected.error();
    EXPECT_EQ(*detected, "tiny model speaking");
}

TEST_F(RealEngine, MissingModelIsAnAbnormalExitWithTheEnginesMessage) {
    const EnginePaths paths{app_.root() / "bin/whisper-cli", app_.root() / "models/ggml-gone.bin"};
    auto text = run_engine(paths, recording_, "ja", "");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "whisper-cli 異常終了: error: failed to initialize whisper context");
}

TEST_F(RealEngine, UnreadableRecordingIsAnEmptyTextNotAnError) {
    // The engine reports an unreadable file on standard error but exits 0; the run passes that on
    // as an empty recognition, as it does for any zero exit.
    app_.write("broken.wav", "not a recording");
    auto paths = resolve_engine(app_.root(), "tiny-test");
    ASSERT_TRUE(paths.ok()) << paths.error();
    auto text = run_engine(*paths, app_.root() / "broken.wav", "ja", "");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "");
}

}  // namespace
}  // namespace zirv
