// The stream-opening steps against a scripted audio system, and what happens when a running
// stream is lost or moved.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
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

// One attempt (the stop is requested before the thread body runs: the first attempt is always
// made, the waits for the next end at once).
void attempt_once(CaptureBackend& backend, std::shared_ptr<RecorderState> st) {
    std::stop_source stop;
    stop.request_stop();
    run_audio_stream_on(backend, std::move(st), stop.get_token());
}

class OpenFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(OpenFailure, SaysWhyOnceAndKeepsWhatWasLearnt) {
    FailCase c = GetParam();
    FakeBackend backend(c.script);
    auto st = std::make_shared<RecorderState>();
    const size_t events_before = recent_events_snapshot().size();

    test::ConsoleCapture out(STDOUT_FILENO);
    test::ConsoleCapture errs(STDERR_FILENO);
    attempt_once(backend, st);
    const std::string printed = out.text();

    EXPECT_EQ(errs.text(), "[audio] ストリーム起動失敗: " + c.error + "（マイク確認は Windows 実機で）\n");
    // No stream runs; the diagnostics name the device the attempt found, if it found one.
    EXPECT_EQ(recorder_device_name(*st), c.device_after);
    EXPECT_FALSE(st->stream_open);
    EXPECT_EQ(st->sample_rate.load(), c.rate_after);
    EXPECT_FALSE(c.script.started);
    const auto events = recent_events_snapshot();
    if (c.device_lines) {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "audio: device=" + c.device_after + " rate=" + std::to_string(c.rate_after) +
                                     "Hz ch=2");
        EXPECT_NE(printed.find("[audio] device=" + c.device_after + " rate=" + std::to_string(c.rate_after) +
                               "Hz ch=2 fmt="),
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
    attempt_once(backend, std::make_shared<RecorderState>());
    EXPECT_EQ(out.text(), "[audio] device=Test Mic rate=44100Hz ch=2 fmt=I32（常時オープン）\n");
}

TEST(OpenInputStream, RunsUntilStoppedAndFeedsTheRecorder) {
    Script s = with([](Script& s) { s.config = InputConfig{48000, 2, SampleFormat::I16}; });
    FakeBackend backend(s);
    auto st = std::make_shared<RecorderState>();
    std::stop_source stop;
    std::thread t([&] { run_audio_stream_on(backend, st, stop.get_token()); });

    // The stream keeps running: feed one buffer through the callback it was built with.
    while (!st->stream_open) std::this_thread::yield();
    EXPECT_EQ(recorder_device_name(*st), "Test Mic");
    stop.request_stop();
    t.join();
    // Stopped: no stream runs any more; the device keeps its name.
    EXPECT_FALSE(st->stream_open);
    EXPECT_EQ(recorder_device_name(*st), "Test Mic");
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

TEST(CaptureCallbacks, StreamErrorPrintsItsLineAndKeepsTheDevicesName) {
    auto st = std::make_shared<RecorderState>();
    st->device = "Headset";
    st->stream_open = true;
    bool lost = false;
    auto cb = make_capture_callbacks(st, SampleFormat::F32, 1, [&] {
        // Told after the recorder has let go of the stream.
        EXPECT_FALSE(st->stream_open);
        lost = true;
    });
    test::ConsoleCapture errs(STDERR_FILENO);
    cb.on_error("Connection terminated");
    EXPECT_EQ(errs.text(), "[audio] stream callback error: Connection terminated\n");
    EXPECT_TRUE(lost);
    EXPECT_EQ(recorder_device_name(*st), "Headset");
}

TEST(CaptureCallbacks, AMoveToAnotherSourceRenamesTheDevice) {
    auto st = std::make_shared<RecorderState>();
    st->device = "Headset";
    auto cb = make_capture_callbacks(st, SampleFormat::F32, 1);
    test::ConsoleCapture out(STDOUT_FILENO);
    cb.on_device_changed("Built-in Microphone");
    cb.on_device_changed("Built-in Microphone");  // the same source again says nothing
    EXPECT_EQ(out.text(), "[audio] 入力デバイスが変わりました: device=Built-in Microphone\n");
    EXPECT_EQ(recorder_device_name(*st), "Built-in Microphone");
    ASSERT_FALSE(recent_events_snapshot().empty());
    EXPECT_EQ(recent_events_snapshot().back(), "audio: device=Built-in Microphone（切替）");
}

// An audio system that can lose its stream: every opening is logged, each device is taken from
// a queue of scripted ones (none left: no device), and the test reaches the running stream's
// callbacks to feed or lose it.
struct Opening {
    InputConfig config;
    std::string name;
    bool fails_at_once = false;  // the stream is lost as soon as it starts
};

class LosableBackend : public CaptureBackend {
public:
    std::unique_ptr<CaptureDevice> default_device() override {
        std::lock_guard lock(m_);
        attempts_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
        if (queue_.empty()) return nullptr;
        Opening o = queue_.front();
        queue_.pop_front();
        return std::make_unique<Device>(*this, o);
    }

    void add(Opening o) {
        std::lock_guard lock(m_);
        queue_.push_back(std::move(o));
    }

    // Waits until `n` streams have been built; their configurations and callbacks.
    bool wait_built(size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return built_.size() >= n; });
    }
    bool wait_attempts(size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return attempts_.size() >= n; });
    }
    std::pair<InputConfig, CaptureCallbacks> built(size_t i) {
        std::lock_guard lock(m_);
        return built_.at(i);
    }
    std::vector<std::chrono::steady_clock::time_point> attempts() {
        std::lock_guard lock(m_);
        return attempts_;
    }

private:
    struct Device : CaptureDevice {
        Device(LosableBackend& b, Opening o) : owner(b), opening(std::move(o)) {}
        Result<InputConfig> default_config() override { return opening.config; }
        std::optional<std::string> name() override { return opening.name; }
        Status build_and_start(const InputConfig& c, CaptureCallbacks cb) override {
            {
                std::lock_guard lock(owner.m_);
                owner.built_.emplace_back(c, cb);
                owner.cv_.notify_all();
            }
            if (opening.fails_at_once) cb.on_error("Connection refused");
            return {};
        }
        LosableBackend& owner;
        Opening opening;
    };

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Opening> queue_;
    std::vector<std::pair<InputConfig, CaptureCallbacks>> built_;
    std::vector<std::chrono::steady_clock::time_point> attempts_;
};

ReconnectPolicy quick_policy() {
    using std::chrono::milliseconds;
    return {milliseconds(20), milliseconds(80), milliseconds(10000)};
}

TEST(Reconnect, ALostStreamIsReopenedAndTheRecordingInProgressGoesOn) {
    LosableBackend backend;
    backend.add({{48000, 2, SampleFormat::F32}, "Headset"});
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture out(STDOUT_FILENO);
    test::ConsoleCapture errs(STDERR_FILENO);
    std::jthread audio([&](std::stop_token stop) { run_audio_stream_on(backend, st, stop, quick_policy()); });
    ASSERT_TRUE(backend.wait_built(1));

    // A dictation runs when the stream is lost.
    st->recording = true;
    const std::vector<float> before = {0.5f, 0.5f, -0.25f, -0.25f};
    backend.built(0).second.on_f32(before);
    EXPECT_TRUE(st->stream_open);
    backend.built(0).second.on_error("Connection terminated");
    EXPECT_EQ(st->samples, (std::vector<float>{0.5f, -0.25f}));
    // No stream runs; the lost device keeps its name while no other is found.
    EXPECT_FALSE(st->stream_open);
    EXPECT_EQ(recorder_device_name(*st), "Headset");

    // A device whose stream cannot run: it is the one last tried, and the diagnostics name it.
    backend.add({{48000, 2, SampleFormat::I32}, "Broken Mic"});
    for (int i = 0; i < 1000 && recorder_device_name(*st) != "Broken Mic"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(recorder_device_name(*st), "Broken Mic");
    EXPECT_FALSE(st->stream_open);

    // The next default device runs at another rate in another format: the new stream asks for
    // the rate the recording already has.
    backend.add({{44100, 1, SampleFormat::I16}, "Built-in Microphone"});
    ASSERT_TRUE(backend.wait_built(2));
    const auto [config, callbacks] = backend.built(1);
    EXPECT_EQ(config.sample_rate, 48000u);
    EXPECT_EQ(config.channels, 1u);
    EXPECT_EQ(config.format, SampleFormat::I16);
    ASSERT_TRUE(callbacks.on_i16);
    const std::vector<int16_t> after = {32767};
    callbacks.on_i16(after);
    EXPECT_EQ(st->samples, (std::vector<float>{0.5f, -0.25f, 1.0f}));
    EXPECT_EQ(st->sample_rate.load(), 48000u);
    EXPECT_TRUE(st->stream_open);
    EXPECT_EQ(recorder_device_name(*st), "Built-in Microphone");

    audio.request_stop();
    audio.join();
    EXPECT_EQ(errs.text(), "[audio] stream callback error: Connection terminated\n");
    EXPECT_EQ(out.text(),
              "[audio] device=Headset rate=48000Hz ch=2 fmt=F32（常時オープン）\n"
              "[audio] 再接続しました: device=Built-in Microphone rate=48000Hz ch=1 fmt=I16\n");
    const auto events = recent_events_snapshot();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "audio: ストリーム切断 Connection terminated");
    EXPECT_EQ(events.back(), "audio: 再接続 device=Built-in Microphone rate=48000Hz ch=1");
}

TEST(LateMicrophone, IsOpenedWhenItComesAndThenBehavesAsAnyStream) {
    LosableBackend backend;  // nothing at first: no sound server, or no source
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture out(STDOUT_FILENO);
    test::ConsoleCapture errs(STDERR_FILENO);
    std::jthread audio([&](std::stop_token stop) { run_audio_stream_on(backend, st, stop, quick_policy()); });
    ASSERT_TRUE(backend.wait_attempts(3));
    EXPECT_EQ(errs.peek(), "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n");
    EXPECT_EQ(out.peek(), "");
    EXPECT_FALSE(st->stream_open);
    EXPECT_EQ(recorder_device_name(*st), "（未取得）");

    // It comes: the stream opens at the device's own rate, and says so as a first opening would.
    backend.add({{44100, 1, SampleFormat::I16}, "USB Mic"});
    ASSERT_TRUE(backend.wait_built(1));
    const auto [config, callbacks] = backend.built(0);
    EXPECT_EQ(config.sample_rate, 44100u);
    EXPECT_EQ(st->sample_rate.load(), 44100u);
    EXPECT_TRUE(st->stream_open);
    EXPECT_EQ(recorder_device_name(*st), "USB Mic");
    st->recording = true;
    const std::vector<int16_t> speech = {32767};
    ASSERT_TRUE(callbacks.on_i16);
    callbacks.on_i16(speech);
    EXPECT_EQ(st->samples, (std::vector<float>{1.0f}));
    const std::string opened = "[audio] device=USB Mic rate=44100Hz ch=1 fmt=I16（常時オープン）\n";
    for (int i = 0; i < 1000 && out.peek() != opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(out.peek(), opened);
    ASSERT_FALSE(recent_events_snapshot().empty());
    EXPECT_EQ(recent_events_snapshot().back(), "audio: device=USB Mic rate=44100Hz ch=1");

    // Lost later, it is reopened like any stream, at the rate the recorder has.
    callbacks.on_error("Connection terminated");
    EXPECT_EQ(recorder_device_name(*st), "USB Mic");
    backend.add({{48000, 2, SampleFormat::F32}, "Headset"});
    ASSERT_TRUE(backend.wait_built(2));
    EXPECT_EQ(backend.built(1).first.sample_rate, 44100u);
    const std::string reopened = "[audio] 再接続しました: device=Headset rate=44100Hz ch=2 fmt=F32\n";
    for (int i = 0; i < 1000 && out.peek() != opened + reopened; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    audio.request_stop();
    audio.join();
    EXPECT_EQ(out.text(), opened + reopened);
    EXPECT_EQ(errs.text(),
              "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n"
              "[audio] stream callback error: Connection terminated\n");
}

// While the sound system stays away, and when every new stream is lost at once, the attempts
// come ever more slowly up to the longest wait, and the thread never spins.
struct BackoffCase {
    const char* name;
    bool streams_fail_at_once;
    bool device_at_start = true;
};

void PrintTo(const BackoffCase& c, std::ostream* os) { *os << c.name; }

class Backoff : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(Backoff, AttemptsSlowDownToTheLongestWait) {
    LosableBackend backend;
    if (GetParam().device_at_start) backend.add({{48000, 2, SampleFormat::F32}, "Headset"});
    if (GetParam().streams_fail_at_once)
        for (int i = 0; i < 100; ++i) backend.add({{48000, 2, SampleFormat::F32}, "Headset", true});
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture out(STDOUT_FILENO);
    test::ConsoleCapture errs(STDERR_FILENO);
    std::jthread audio([&](std::stop_token stop) { run_audio_stream_on(backend, st, stop, quick_policy()); });
    if (GetParam().device_at_start) {
        ASSERT_TRUE(backend.wait_built(1));
        backend.built(0).second.on_error("Connection terminated");
    }
    ASSERT_TRUE(backend.wait_attempts(7));
    const auto stopped_at = std::chrono::steady_clock::now();
    audio.request_stop();
    audio.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(500));

    // Attempt 0 opened the first stream (or found none); after the loss (or that failure) the
    // waits are 20, 40, 80, 80, ... ms: doubling, and then no longer (a lost or late sound system
    // is found within the longest wait).
    const auto at = backend.attempts();
    using ms = std::chrono::duration<double, std::milli>;
    const double expected[] = {20, 40, 80, 80, 80, 80};
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_GE(ms(at[i + 1] - at[i]).count(), expected[i]) << "wait before attempt " << i + 1;
    EXPECT_LT(ms(at[6] - at[5]).count(), 1000.0);

    // Each loss has its one line, a start without a device its one; failed attempts print nothing.
    const std::string err_text = errs.text();
    const std::string out_text = out.text();
    if (!GetParam().device_at_start) {
        EXPECT_EQ(err_text,
                  "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n");
        EXPECT_EQ(out_text, "");
    } else if (GetParam().streams_fail_at_once) {
        EXPECT_EQ(test::count_of(err_text, "[audio] stream callback error: "),
                  test::count_of(out_text, "[audio] 再接続しました: ") + 1);
    } else {
        EXPECT_EQ(err_text, "[audio] stream callback error: Connection terminated\n");
        EXPECT_EQ(test::count_of(out_text, "[audio] 再接続しました: "), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Backoff,
                         ::testing::Values(BackoffCase{"SoundSystemAway", false},
                                           BackoffCase{"StreamsLostAtOnce", true},
                                           BackoffCase{"NoDeviceAtStart", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zirv
