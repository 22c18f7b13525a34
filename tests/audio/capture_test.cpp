// The stream-opening steps against a scripted audio system.
#include <gtest/gtest.h>

#include <thread>

#include "audio/capture.h"
#include "config/recent_events.h"
#include "support/console_capture.h"

namespace zirv {
namespace {

struct Script {
    bool has_device = true;
    Result<InputConfig> config = InputConfig{48000, 2, SampleFormat::F32};
    std::optional<std::string> name = "Test Mic";
    Status start;  // the result of build_and_start
    // Filled by the fake:
    bool started = false;
    InputConfig built{};
    CaptureCallbacks callbacks;
};

class FakeDevice : public CaptureDevice {
public:
    explicit FakeDevice(Script& s) : s_(s) {}
    Result<InputConfig> default_config() override { return s_.config; }
    std::optional<std::string> name() override { return s_.name; }
    Status build_and_start(const InputConfig& c, CaptureCallbacks cb) override {
        s_.built = c;
        s_.callbacks = std::move(cb);
        s_.started = s_.start.ok();
        return s_.start;
    }

private:
    Script& s_;
};

class FakeBackend : public CaptureBackend {
public:
    explicit FakeBackend(Script& s) : s_(s) {}
    std::unique_ptr<CaptureDevice> default_device() override {
        if (!s_.has_device) return nullptr;
        return std::make_unique<FakeDevice>(s_);
    }

private:
    Script& s_;
};

struct FailCase {
    const char* name;
    Script script;
    std::string error;
    std::string device_after;
    uint32_t rate_after;
    bool device_lines;  // the recent-events line and the stdout device line were written
};

Script with(auto change) {
    Script s;
    change(s);
    return s;
}

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class OpenFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(OpenFailure, ReportsTheErrorAndKeepsWhatWasLearnt) {
    FailCase c = GetParam();
    FakeBackend backend(c.script);
    auto st = std::make_shared<RecorderState>();
    const size_t events_before = recent_events_snapshot().size();

    test::ConsoleCapture out(STDOUT_FILENO);
    Status s = open_input_stream(backend, st);
    const std::string printed = out.text();

    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(recorder_device_name(*st), c.device_after);
    EXPECT_EQ(st->sample_rate.load(), c.rate_after);
    EXPECT_FALSE(c.script.started);
    const auto events = recent_events_snapshot();
    if (c.device_lines) {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "audio: device=" + c.device_after + " rate=" +
                                     std::to_string(c.rate_after) + "Hz ch=2");
        EXPECT_NE(printed.find("[audio] device=" + c.device_after + " rate=" +
                               std::to_string(c.rate_after) + "Hz ch=2 fmt="),
                  std::string::npos);
    } else {
        EXPECT_EQ(events.size(), events_before);
        EXPECT_EQ(printed, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    ::testing::Values(
        FailCase{"NoDevice", with([](Script& s) { s.has_device = false; }), "入力デバイスが見つかりません",
                 "（未取得）", 16000, false},
        FailCase{"NoConfig", with([](Script& s) { s.config = err("config unavailable"); }),
                 "config unavailable", "（未取得）", 16000, false},
        FailCase{"Unsupported32BitInteger",
                 with([](Script& s) { s.config = InputConfig{44100, 2, SampleFormat::I32}; }),
                 "未対応のサンプル形式: I32", "Test Mic", 44100, true},
        FailCase{"BuildFails", with([](Script& s) { s.start = err("stream refused"); }), "stream refused",
                 "Test Mic", 48000, true},
        FailCase{"NameUnreadable",
                 with([](Script& s) {
                     s.name = std::nullopt;
                     s.start = err("x");
                 }),
                 "x", "unknown", 48000, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenInputStream, UnsupportedFormatLineShowsTheFormat) {
    Script s = with([](Script& s) { s.config = InputConfig{44100, 2, SampleFormat::I32}; });
    FakeBackend backend(s);
    test::ConsoleCapture out(STDOUT_FILENO);
    (void)open_input_stream(backend, std::make_shared<RecorderState>());
    EXPECT_EQ(out.text(), "[audio] device=Test Mic rate=44100Hz ch=2 fmt=I32（常時オープン）\n");
}

TEST(OpenInputStream, RunsUntilStoppedAndFeedsTheRecorder) {
    Script s = with([](Script& s) { s.config = InputConfig{48000, 2, SampleFormat::I16}; });
    FakeBackend backend(s);
    auto st = std::make_shared<RecorderState>();
    std::stop_source stop;
    Status result = err("not returned");
    std::thread t([&] { result = open_input_stream(backend, st, stop.get_token()); });

    // The stream keeps running: feed one buffer through the callback it was built with.
    while (recorder_device_name(*st) != "Test Mic") std::this_thread::yield();
    stop.request_stop();
    t.join();
    EXPECT_TRUE(result.ok());
    ASSERT_TRUE(s.started);
    EXPECT_EQ(s.built.channels, 2u);
    ASSERT_TRUE(s.callbacks.on_i16);
    EXPECT_FALSE(s.callbacks.on_f32);
    EXPECT_FALSE(s.callbacks.on_u16);

    st->recording = true;
    const std::vector<int16_t> buf = {32767, -32767, 32767, 32767};
    s.callbacks.on_i16(buf);
    EXPECT_EQ(st->samples, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(st->level(), 0.70710677f);
}

TEST(CaptureCallbacks, EachFormatConvertsBeforeMixing) {
    auto st = std::make_shared<RecorderState>();
    st->recording = true;
    const std::vector<float> f = {0.25f};
    const std::vector<uint16_t> u = {65535};
    make_capture_callbacks(st, SampleFormat::F32, 1).on_f32(f);
    make_capture_callbacks(st, SampleFormat::U16, 1).on_u16(u);
    EXPECT_EQ(st->samples, (std::vector<float>{0.25f, 1.0f}));
}

TEST(CaptureCallbacks, StreamErrorPrintsItsLine) {
    auto cb = make_capture_callbacks(std::make_shared<RecorderState>(), SampleFormat::F32, 1);
    test::ConsoleCapture errs(STDERR_FILENO);
    cb.on_error("Connection terminated");
    EXPECT_EQ(errs.text(), "[audio] stream callback error: Connection terminated\n");
}

TEST(RunAudioStream, PrintsTheStartFailureLine) {
    Script s = with([](Script& s) { s.has_device = false; });
    FakeBackend backend(s);
    test::ConsoleCapture errs(STDERR_FILENO);
    run_audio_stream_on(backend, std::make_shared<RecorderState>());
    EXPECT_EQ(errs.text(),
              "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n");
}

}  // namespace
}  // namespace zirv
