/*
 * Checks the audio recorder's building blocks with GoogleTest: mixing and measuring captured
 * buffers, converting sample formats, printing levels as JSON and sending them from a background
 * thread. Most tests work on a RecorderState, where push_samples stores audio and sets the level
 * that the emitter later reads and passes to a RecordingSink. The threaded tests use real time and
 * the Linux /proc counters, so their sleeps and tolerances are part of what they check.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "audio/level_emitter.h"
#include "audio/recorder_state.h"
#include "audio/sample_format.h"
#include "support/recording_sink.h"

namespace zirv {
namespace {

struct PushCase {
    const char* name;
    // Interleaved samples: with 2 channels, each neighbouring pair is one frame.
    std::vector<float> input;
    uint32_t channels;
    bool recording;
    // Mono samples expected after the one already stored; empty when nothing may be stored.
    std::vector<float> appended;
    float level;  // NaN: level must keep its previous value
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// PushCase. Failures then show the case name.
void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

class PushSamples : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushSamples, MixesAppendsAndMeasures) {
    const PushCase& c = GetParam();
    RecorderState st;
    st.samples = {9.0f};  // what an earlier buffer left
    // No case expects 0.25, so a level left alone can't be mistaken for one that was written.
    st.set_level(0.25f);
    st.recording = c.recording;

    push_samples(st, c.input, c.channels);

    std::vector<float> expected = {9.0f};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(st.samples, expected);
    // NaN never compares equal, even to itself, so the marker needs its own branch.
    if (std::isnan(c.level))
        EXPECT_EQ(st.level(), 0.25f);
    else
        EXPECT_EQ(st.level(), c.level);
}

const float kKeep = std::numeric_limits<float>::quiet_NaN();

// Each frame is averaged to one mono sample, and the level is the root mean square of those
// averages. For StereoRecording, (0.5, -0.5) gives 0 and (1, 1) gives 1, so the level is sqrt((0 +
// 1) / 2) = 0.7071. Measuring the raw samples would give sqrt(2.5 / 4) = 0.79 instead. The level
// is updated even when idle, but a buffer without one whole frame leaves it unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushSamples,
    ::testing::Values(
        PushCase{"StereoRecording", {0.5f, -0.5f, 1.0f, 1.0f}, 2, true, {0.0f, 1.0f}, 0.70710677f},
        PushCase{"StereoIdleMeasuresOnly", {0.5f, -0.5f, 1.0f, 1.0f}, 2, false, {}, 0.70710677f},
        PushCase{"FewerSamplesThanChannels", {0.5f}, 2, true, {}, kKeep},
        PushCase{"EmptyBuffer", {}, 1, true, {}, kKeep},
        PushCase{"TrailingPartialFrameIgnored", {0.5f, 0.5f, 1.0f}, 2, true, {0.5f}, 0.5f},
        PushCase{"ZeroChannelsCountAsOne", {0.5f, -0.5f}, 0, true, {0.5f, -0.5f}, 0.5f},
        PushCase{"SilenceGivesZeroLevel", {0.0f, 0.0f, 0.0f}, 1, true, {0.0f, 0.0f, 0.0f}, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampleFormat, SixteenBitConversions) {
    const std::vector<int16_t> i16 = {-32768, -32767, 0, 32767};
    const std::vector<float> fi = i16_to_f32(i16);
    ASSERT_EQ(fi.size(), 4u);
    // The divisor is 32767, so full positive scale is exactly 1.0 and the lowest input lands just
    // below -1.0.
    EXPECT_EQ(fi[0], -32768.0f / 32767.0f);
    EXPECT_FLOAT_EQ(fi[0], -1.0000305f);
    EXPECT_EQ(fi[1], -1.0f);
    EXPECT_EQ(fi[2], 0.0f);
    EXPECT_EQ(fi[3], 1.0f);

    const std::vector<uint16_t> u16 = {0, 32768, 65535};
    const std::vector<float> fu = u16_to_f32(u16);
    ASSERT_EQ(fu.size(), 3u);
    EXPECT_EQ(fu[0], -1.0f);
    // Slightly above zero, not 0.0: about 1/65535 after single-precision rounding.
    EXPECT_EQ(fu[1], 1.5258789e-05f);
    EXPECT_EQ(fu[2], 1.0f);
}

TEST(SampleFormat, NamesAndSupport) {
    const std::pair<SampleFormat, const char*> names[] = {
        {SampleFormat::I8, "I8"},   {SampleFormat::I16, "I16"}, {SampleFormat::I32, "I32"},
        {SampleFormat::I64, "I64"}, {SampleFormat::U8, "U8"},   {SampleFormat::U16, "U16"},
        {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"}, {SampleFormat::F32, "F32"},
        {SampleFormat::F64, "F64"}};
    for (const auto& [f, n] : names) {
        EXPECT_EQ(sample_format_name(f), n);
        // Every format has a name, but just these three are accepted.
        const bool supported = f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::U16;
        EXPECT_EQ(is_supported_format(f), supported) << n;
    }
}

// Whole numbers keep a ".0" and exponents carry no padding zeros. Infinity and NaN become null
// because JSON has no number for them.
TEST(LevelJson, ShortestRoundTripForm) {
    const std::pair<float, const char*> cases[] = {
        {0.0f, "0.0"},
        {1.0f, "1.0"},
        {0.70710677f, "0.70710677"},
        {0.5f, "0.5"},
        {0.1f, "0.1"},
        {0.001f, "0.001"},
        {1e-7f, "1e-7"},
        {1.5e-6f, "1.5e-6"},
        {12.25f, "12.25"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(level_json(v), text);
        // std::stof throws on "null", so the round trip is checked for finite values alone.
        if (std::isfinite(v)) {
            EXPECT_EQ(std::stof(level_json(v)), v) << text;
        }
    }
}

TEST(LevelEmitter, SendsOnlyWhileRecording) {
    test::RecordingSink sink;
    RecorderState st;
    st.set_level(0.70710677f);

    EXPECT_FALSE(emit_level_once(sink, st));
    EXPECT_TRUE(sink.events().empty());

    st.recording = true;
    EXPECT_TRUE(emit_level_once(sink, st));
    st.set_level(0.0f);
    sink.set_accept(false);  // a failed send changes nothing
    // The result reports that a recording is active, not that the sink accepted the event: it
    // stays true after the refusal, and the sink still logs the attempt.
    EXPECT_TRUE(emit_level_once(sink, st));
    const std::vector<test::RecordedEvent> expected = {{"audio-level", "0.70710677"}, {"audio-level", "0.0"}};
    EXPECT_EQ(sink.events(), expected);
}

TEST(LevelEmitter, ThreadSendsRepeatedlyUntilStopped) {
    test::RecordingSink sink;
    auto st = std::make_shared<RecorderState>();
    st->recording = true;
    st->set_level(0.5f);
    {
        // Leaving this block requests a stop and joins the thread, even when the assertion returns
        // early, so the events are read below after sending has ended.
        std::jthread t([&](std::stop_token stop) { run_level_emitter(sink, st, stop); });
        ASSERT_TRUE(sink.wait_for(3, "audio-level"));
    }
    for (const auto& e : sink.events()) EXPECT_EQ(e, (test::RecordedEvent{"audio-level", "0.5"}));
}

// Context switches of one of this process's threads so far: for a thread that sleeps, its wake-ups.
long thread_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    // Both the voluntary and the nonvoluntary line contain this text, so the two are added: 12 and
    // 3 give 15. An unreadable file gives 0.
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

struct WakeCase {
    const char* name;
    std::function<void(RecorderState&)> start;
};

// Between recordings the level thread sleeps without a timer; a recording wakes it, whether its
// start wakes the thread or only its first captured buffer does, and afterwards it sleeps again.
TEST(LevelEmitter, SleepsBetweenRecordingsAndWakesForOne) {
    using namespace std::chrono_literals;
    const std::vector<WakeCase> cases = {
        {"woken by the start",
         [](RecorderState& s) {
             // The flag is set before the wake-up so that the thread finds a recording in progress
             // when it looks.
             s.recording = true;
             wake_level_thread(s);
         }},
        {"woken by the first recorded buffer",
         [](RecorderState& s) {
             s.recording = true;
             const std::vector<float> buffer = {0.5f, 0.5f};
             // No explicit wake here: push_samples itself has to rouse the thread.
             push_samples(s, buffer, 2);
         }},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingSink sink;
        auto st = std::make_shared<RecorderState>();
        std::atomic<pid_t> tid{0};
        // Declared after the sink, state and tid it captures by reference, so it is destroyed, and
        // thereby joined, before them.
        std::jthread t([&](std::stop_token stop) {
            // Published before the emitter loop starts, since the main thread waits for a nonzero
            // id before reading the counters.
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            run_level_emitter(sink, st, stop);
        });
        while (tid.load() == 0) std::this_thread::sleep_for(1ms);
        auto wakes_over = [&](std::chrono::milliseconds d) {
            const long before = thread_switches(tid);
            std::this_thread::sleep_for(d);
            return thread_switches(tid) - before;
        };
        // Lets the thread finish starting up and reach its wait, so those switches aren't counted.
        std::this_thread::sleep_for(50ms);
        // One stray switch is tolerated. A loop polling every 100 ms would show about four in this
        // window.
        EXPECT_LE(wakes_over(400ms), 1) << "the level thread woke while nothing recorded";

        c.start(*st);
        ASSERT_TRUE(sink.wait_for(3, "audio-level"));

        st->recording = false;
        // Gives a pass already under way time to finish before the event count is taken as the
        // baseline.
        std::this_thread::sleep_for(100ms);
        const size_t sent = sink.events().size();
        EXPECT_LE(wakes_over(400ms), 1) << "the level thread did not go back to sleep";
        EXPECT_EQ(sink.events().size(), sent) << "levels were sent after the recording";
    }  // the thread is stopped while it sleeps
}

// Also pins the defaults of a fresh state: 16000 for the rate, level zero and not recording.
TEST(Recorder, DeviceNameStartsUnknownAndIsCopied) {
    RecorderState st;
    EXPECT_EQ(recorder_device_name(st), "（未取得）");
    EXPECT_EQ(st.sample_rate.load(), 16000u);
    EXPECT_EQ(st.level(), 0.0f);
    EXPECT_FALSE(st.recording);
    st.device = "Mic";
    EXPECT_EQ(recorder_device_name(st), "Mic");
}

}  // namespace
}  // namespace zirv
