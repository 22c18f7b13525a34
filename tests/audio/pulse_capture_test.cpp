// Capture from PulseAudio (the test desktop's, or a private daemon where a test stops it): speech
// played into a null sink comes back as samples at the source's rate, from a source in any sample
// format, across a restart of the sound server and a move to another source; the idle stream
// delivers seldom and a recording still loses nothing after the key press.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "audio/capture.h"
#include "audio/level_emitter.h"
#include "audio/pulse_capture.h"
#include "support/console_capture.h"
#include "support/private_pulse.h"
#include "support/recording_sink.h"

extern char** environ;

namespace zirv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string sh_out(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// `pactl` against the default server, or against `server` when one is given.
std::string pactl(const std::string& server, const std::string& args) {
    return "pactl " + (server.empty() ? std::string() : "-s " + server + " ") + args;
}

// Waits up to `limit` for `ready`.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 10s) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
        if (ready()) return true;
    return ready();
}

// A spoken phrase as a WAV file (16-bit mono) and its samples.
struct Speech {
    fs::path file;
    uint32_t rate = 0;
    std::vector<float> samples;
    double seconds() const { return rate ? double(samples.size()) / rate : 0; }
};

Speech make_speech(const fs::path& dir) {
    Speech s;
    s.file = dir / "speech.wav";
    if (sh("espeak-ng -w '" + s.file.string() + "' 'hello, this is a short test of the microphone'") != 0) return s;
    std::ifstream in(s.file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44) return s;
    std::memcpy(&s.rate, bytes.data() + 24, 4);
    // Chunks after the format chunk: find "data".
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t len;
        std::memcpy(&len, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            const size_t n = std::min<size_t>(len, bytes.size() - at - 8) / 2;
            for (size_t i = 0; i < n; ++i) {
                int16_t v;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
                s.samples.push_back(v / 32768.0f);
            }
            break;
        }
        at += 8 + len;
    }
    return s;
}

constexpr float kLoud = 0.02f;

// Seconds from the first to the last loud sample.
double loud_span(const std::vector<float>& v, uint32_t rate) {
    size_t first = v.size(), last = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (std::fabs(v[i]) > kLoud) {
            first = std::min(first, i);
            last = i;
        }
    return first < v.size() ? double(last - first) / rate : 0;
}

double rms(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    return v.empty() ? 0 : std::sqrt(sum / v.size());
}

std::vector<float> take(RecorderState& st) {
    auto guard = st.samples_mutex.lock_or_die();
    return std::exchange(st.samples, {});
}

size_t sample_count(RecorderState& st) {
    auto guard = st.samples_mutex.lock_or_die();
    return st.samples.size();
}

// One capture buffer as the stream delivered it: its frames and the first channel of its last
// frame that is not silent (0 when all are).
struct Arrival {
    size_t frames = 0;
    float last = 0;
};

// Wraps the real backend: tells when a stream has started and keeps every buffer in the order
// the capture thread delivered them.
class Watched : public CaptureBackend {
public:
    explicit Watched(PulseCaptureOptions o) : real_(make_pulse_capture_backend(std::move(o))) {}

    std::unique_ptr<CaptureDevice> default_device() override {
        auto d = real_->default_device();
        if (!d) return nullptr;
        return std::make_unique<Device>(std::move(d), *this);
    }

    // Waits until `n` streams have started since this backend was made.
    bool wait_started(int n = 1, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return started_ >= n; });
    }

    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(m_);
        return arrivals_;
    }

    // Runs `action` between two buffers' arrivals and returns how many had arrived. Each buffer is
    // noted before the recorder sees it, so with n returned: buffers up to n - 2 had been through
    // the recorder before `action`, buffers from n on reach it after `action`, and buffer n - 1
    // may be in between.
    template <class F>
    size_t between_buffers(F action) {
        std::lock_guard lock(m_);
        action();
        return arrivals_.size();
    }

private:
    void arrived(Arrival a) {
        std::lock_guard lock(m_);
        arrivals_.push_back(a);
    }

    template <class T>
    static Arrival arrival(std::span<const T> d, uint32_t ch, float scale) {
        const size_t frames = d.size() / ch;
        Arrival a{frames, 0};
        for (size_t f = frames; f-- > 0;)
            if (d[f * ch] != 0) {
                a.last = d[f * ch] / scale;
                break;
            }
        return a;
    }

    struct Device : CaptureDevice {
        Device(std::unique_ptr<CaptureDevice> d, Watched& w) : real(std::move(d)), owner(w) {}
        Result<InputConfig> default_config() override { return real->default_config(); }
        std::optional<std::string> name() override { return real->name(); }
        Status build_and_start(const InputConfig& c, CaptureCallbacks cb) override {
            const uint32_t ch = std::max<uint32_t>(c.channels, 1);
            if (cb.on_i16)
                cb.on_i16 = [this, ch, f = std::move(cb.on_i16)](std::span<const int16_t> d) {
                    if (d.size() >= ch) owner.arrived(arrival(d, ch, 32767.0f));
                    f(d);
                };
            if (cb.on_f32)
                cb.on_f32 = [this, ch, f = std::move(cb.on_f32)](std::span<const float> d) {
                    if (d.size() >= ch) owner.arrived(arrival(d, ch, 1.0f));
                    f(d);
                };
            Status s = real->build_and_start(c, std::move(cb));
            std::lock_guard lock(owner.m_);
            if (s.ok()) ++owner.started_;
            owner.cv_.notify_all();
            return s;
        }
        std::unique_ptr<CaptureDevice> real;
        Watched& owner;
    };

    std::unique_ptr<CaptureBackend> real_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    int started_ = 0;
    std::vector<Arrival> arrivals_;
};

// The stream on its own thread, as `zirv-audio` runs it; stopped at the end of the test.
class Stream {
public:
    Stream(CaptureBackend& backend, std::shared_ptr<RecorderState> st)
        : thread_([&backend, st](std::stop_token stop) { run_audio_stream_on(backend, st, stop); }) {}

private:
    std::jthread thread_;
};

// A null sink in the given sample format on the default server, removed again at the end. Its
// monitor is the source under test; nothing else plays into it.
class ExtraSink {
public:
    ExtraSink(const std::string& name, const std::string& format, unsigned rate) : name_(name) {
        module_ = sh_out("pactl load-module module-null-sink sink_name=" + name + " format=" + format +
                         " rate=" + std::to_string(rate) + " channels=2");
    }
    ~ExtraSink() {
        if (!module_.empty()) sh("pactl unload-module " + module_);
    }
    bool ok() const { return !module_.empty(); }
    std::string monitor() const { return name_ + ".monitor"; }

private:
    std::string name_;
    std::string module_;
};

using test::PrivatePulse;

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zirv-pulse-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A freshly opened source delivers its first buffers late; the program's stream is open long
    // before the first recording, so the tests wait until data flows steadily.
    static void warm_up(RecorderState& st) {
        st.recording = true;
        for (int i = 0; i < 500 && sample_count(st) < 24000; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        st.recording = false;
        (void)take(st);
    }

    // Records while `speech` plays into `sink` (of `server`, or the default server), until half a
    // second of quiet follows the speech in the samples. The null sink delivers unevenly for a
    // while after a player connects, so the end is found in the captured data, not on the clock.
    std::vector<float> record_speech(RecorderState& st, const Speech& speech, const std::string& sink,
                                     const std::string& server = "") {
        warm_up(st);
        return record_speech_now(st, speech, sink, server);
    }
    // The same without waiting for the stream to deliver steadily first.
    std::vector<float> record_speech_now(RecorderState& st, const Speech& speech, const std::string& sink,
                                         const std::string& server = "") {
        const uint32_t rate = st.sample_rate.load();
        st.recording = true;
        play(speech, sink, server);
        for (int i = 0; i < 200; ++i) {
            {
                auto guard = st.samples_mutex.lock_or_die();
                size_t last = 0;
                bool heard = false;
                for (size_t k = 0; k < st.samples.size(); ++k)
                    if (std::fabs(st.samples[k]) > kLoud) {
                        last = k;
                        heard = true;
                    }
                if (heard && st.samples.size() - last > rate / 2) break;
            }
            std::this_thread::sleep_for(50ms);
        }
        st.recording = false;
        return take(st);
    }

    static void play(const Speech& speech, const std::string& sink, const std::string& server = "") {
        const std::string to_server = server.empty() ? std::string() : "-s " + server + " ";
        EXPECT_EQ(sh("paplay " + to_server + "-d " + sink + " '" + speech.file.string() + "'"), 0);
    }

    // The recording holds the speech: as long as in the file, and audible.
    static void expect_speech(const std::vector<float>& samples, uint32_t rate, const Speech& speech) {
        const double expected = loud_span(speech.samples, speech.rate);
        EXPECT_NEAR(loud_span(samples, rate), expected, 0.03 * expected + 0.02);
        EXPECT_GT(rms(samples), 0.01);
    }

    fs::path dir_;
};

TEST_F(PulseCapture, SpeechComesBackAtTheSourceRateWithLevels) {
    const Speech speech = make_speech(dir_);
    ASSERT_GT(speech.seconds(), 0.5);

    Watched backend({});
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture out(STDOUT_FILENO);
    Stream stream(backend, st);
    ASSERT_TRUE(backend.wait_started());
    const std::string printed = out.text();

    EXPECT_EQ(st->sample_rate.load(), 48000u);
    const std::string device = recorder_device_name(*st);
    EXPECT_NE(device, "（未取得）");
    // The null sink's own format (16-bit by default) is used as it is.
    const std::string line = "[audio] device=" + device + " rate=48000Hz ch=2 fmt=";
    EXPECT_EQ(printed.rfind(line, 0), 0u) << printed;
    EXPECT_TRUE(printed.ends_with("（常時オープン）\n")) << printed;

    // One mono sample per frame at the source's rate: the speech lasts as long in the capture
    // as in the file.
    expect_speech(record_speech(*st, speech, "vsink"), 48000, speech);
}

TEST_F(PulseCapture, LevelEventsFollowTheSpeechWhileRecording) {
    const Speech speech = make_speech(dir_);
    ASSERT_GT(speech.seconds(), 0.5);
    Watched backend({});
    auto st = std::make_shared<RecorderState>();
    Stream stream(backend, st);
    ASSERT_TRUE(backend.wait_started());

    test::RecordingSink sink;
    {
        std::jthread emitter([&](std::stop_token stop) { run_level_emitter(sink, st, stop); });
        (void)record_speech(*st, speech, "vsink");
    }
    const auto events = sink.named("audio-level");
    // About thirty a second while recording; allow for a loaded machine.
    EXPECT_GT(events.size(), static_cast<size_t>(speech.seconds() * 10));
    size_t above_zero = 0;
    for (const auto& e : events)
        if (e.payload != "null" && std::stof(e.payload) > 0.0f) ++above_zero;
    EXPECT_GT(above_zero, 0u);

    // Idle again: the stream still runs, but no level goes out.
    {
        sink.clear();
        std::jthread emitter([&](std::stop_token stop) { run_level_emitter(sink, st, stop); });
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(sink.events().empty());
}

// The program may start before the sound server (a login start on a slow session) or before any
// source exists: the start-up failure is said once, no device is named meanwhile, and the stream
// opens once the microphone is there.
struct LateCase {
    const char* name;
    bool server_at_start;  // else the server starts late, with its source
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateMicrophone : public PulseCapture, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateMicrophone, IsOpenedWhenItComesAndRecordsSpeech) {
    const Speech speech = make_speech(dir_);
    ASSERT_GT(speech.seconds(), 0.5);
    const bool server_at_start = GetParam().server_at_start;
    PrivatePulse pulse(dir_, server_at_start ? std::vector<std::string>{} : std::vector<std::string>{"mic Late_Mic"},
                       server_at_start ? PrivatePulse::State::running : PrivatePulse::State::stopped);
    ASSERT_EQ(pulse.ready(), server_at_start);
    PulseCaptureOptions o;
    o.server = pulse.server();
    Watched backend(o);
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture out(STDOUT_FILENO);
    test::ConsoleCapture errs(STDERR_FILENO);
    Stream stream(backend, st);

    const std::string failed = "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n";
    ASSERT_TRUE(eventually([&] { return errs.peek() == failed; })) << errs.peek();
    EXPECT_EQ(recorder_device_name(*st), "（未取得）");
    EXPECT_FALSE(st->stream_open);

    if (server_at_start)
        ASSERT_EQ(sh(pulse.pactl("load-module module-null-sink sink_name=mic rate=48000 norewinds=1 "
                                 "sink_properties=device.description=Late_Mic >/dev/null")),
                  0);
    else
        pulse.start();
    // The attempts come at most the longest wait apart.
    ASSERT_TRUE(backend.wait_started(1, 30s)) << errs.peek();
    const std::string opened = "[audio] device=Monitor of Late_Mic rate=48000Hz ch=2 fmt=I16（常時オープン）\n";
    EXPECT_TRUE(eventually([&] { return out.peek() == opened; })) << out.peek();
    EXPECT_EQ(recorder_device_name(*st), "Monitor of Late_Mic");
    EXPECT_TRUE(st->stream_open);
    EXPECT_EQ(st->sample_rate.load(), 48000u);

    expect_speech(record_speech(*st, speech, "mic", pulse.server()), 48000, speech);
    // The start-up failure was said once, however many attempts it took.
    EXPECT_EQ(errs.text(), failed);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateMicrophone,
                         ::testing::Values(LateCase{"SoundServerStartsLater", false},
                                           LateCase{"SourceAppearsLater", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The virtual microphone of a sound server that has just started: the recording starts at once,
// before the stream has delivered anything, and other streams make the sink take back audio it
// rendered ahead (as the program's own sound cues do when they connect; volume changes do it
// here). The whole speech played afterwards is in the recording, its onset too.
TEST_F(PulseCapture, AFreshSoundServersMicrophoneKeepsTheOnsetOfTheSpeech) {
    const Speech speech = make_speech(dir_);
    ASSERT_GT(speech.seconds(), 0.5);
    PrivatePulse pulse(dir_, {"mic Fresh_Mic"});
    ASSERT_TRUE(pulse.ready());
    PulseCaptureOptions o;
    o.server = pulse.server();
    Watched backend(o);
    auto st = std::make_shared<RecorderState>();
    Stream stream(backend, st);
    ASSERT_TRUE(backend.wait_started());
    for (int volume : {90, 100, 90, 100, 90, 100})
        ASSERT_EQ(sh(pulse.pactl("set-sink-volume mic " + std::to_string(volume) + "%")), 0);
    st->recording = true;
    expect_speech(record_speech_now(*st, speech, "mic", pulse.server()), 48000, speech);
}

// Sources in the layouts microphones and sound servers use: each records speech, read as the
// format the start-up line names (16-bit as it is, every other layout converted by the server).
struct FormatCase {
    const char* name;
    const char* pulse_format;
    unsigned rate;
    const char* read_as;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class SourceFormat : public PulseCapture, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(SourceFormat, RecordsSpeech) {
    const FormatCase& c = GetParam();
    const std::string sink_name = std::string("zirv_") + c.pulse_format;
    ExtraSink sink(sink_name, c.pulse_format, c.rate);
    ASSERT_TRUE(sink.ok());
    ASSERT_NE(sh_out("pactl list short sources | grep -F " + sink.monitor()).find(c.pulse_format), std::string::npos)
        << "the server did not make a source in " << c.pulse_format;
    const Speech speech = make_speech(dir_);
    ASSERT_GT(speech.seconds(), 0.5);

    PulseCaptureOptions o;
    o.source = sink.monitor();
    Watched backend(o);
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture out(STDOUT_FILENO);
    test::ConsoleCapture errs(STDERR_FILENO);
    Stream stream(backend, st);
    ASSERT_TRUE(backend.wait_started()) << errs.peek();
    const std::string rate = std::to_string(c.rate);
    EXPECT_NE(out.peek().find(" rate=" + rate + "Hz ch=2 fmt=" + c.read_as + "（常時オープン）"), std::string::npos)
        << out.peek();
    EXPECT_EQ(st->sample_rate.load(), c.rate);

    const std::vector<float> samples = record_speech(*st, speech, sink_name);
    expect_speech(samples, c.rate, speech);
    for (float x : samples) ASSERT_LE(std::fabs(x), 1.0001f);
    EXPECT_EQ(errs.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, SourceFormat,
                         ::testing::Values(FormatCase{"S16", "s16le", 44100, "I16"},
                                           FormatCase{"S24", "s24le", 48000, "F32"},
                                           FormatCase{"S32", "s32le", 48000, "F32"},
                                           FormatCase{"Float32", "float32le", 32000, "F32"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseCapture, RestartedSoundServerIsReconnectedAndTheRecordingKeepsItsSamples) {
    const Speech speech = make_speech(dir_);
    ASSERT_GT(speech.seconds(), 0.5);
    PrivatePulse pulse(dir_, {"mic Restart_Mic"});
    ASSERT_TRUE(pulse.ready());
    PulseCaptureOptions o;
    o.server = pulse.server();
    Watched backend(o);
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture out(STDOUT_FILENO);
    test::ConsoleCapture errs(STDERR_FILENO);
    Stream stream(backend, st);
    ASSERT_TRUE(backend.wait_started());
    warm_up(*st);

    // A dictation is running when the server goes away.
    st->recording = true;
    play(speech, "mic", pulse.server());
    ASSERT_TRUE(eventually([&] {
        auto guard = st->samples_mutex.lock_or_die();
        return loud_span(st->samples, 48000) > 0.5 * loud_span(speech.samples, speech.rate);
    }));
    pulse.stop();
    const std::string lost = "[audio] stream callback error: ";
    ASSERT_TRUE(eventually([&] { return test::count_of(errs.peek(), lost) > 0; }, 5s)) << errs.peek();
    std::vector<float> before;
    {
        auto guard = st->samples_mutex.lock_or_die();
        before = st->samples;
    }
    EXPECT_GT(loud_span(before, 48000), 0.5 * loud_span(speech.samples, speech.rate));

    pulse.start();
    ASSERT_TRUE(pulse.ready());
    const std::string back = "[audio] 再接続しました: device=Monitor of Restart_Mic rate=48000Hz ch=2 fmt=I16\n";
    ASSERT_TRUE(eventually([&] { return test::count_of(out.peek(), back) > 0; })) << out.peek();
    ASSERT_TRUE(backend.wait_started(2));

    // The samples from before the loss are still the recording's beginning.
    {
        auto guard = st->samples_mutex.lock_or_die();
        ASSERT_GE(st->samples.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), st->samples.begin()));
    }
    EXPECT_TRUE(st->recording);
    st->recording = false;
    (void)take(*st);

    // A later recording hears speech again.
    expect_speech(record_speech(*st, speech, "mic", pulse.server()), 48000, speech);
    EXPECT_EQ(recorder_device_name(*st), "Monitor of Restart_Mic");

    // One line for the loss, one for the return; the start-up failure line never.
    const std::string err_text = errs.text();
    const std::string out_text = out.text();
    EXPECT_EQ(test::count_of(err_text, lost), 1u) << err_text;
    EXPECT_EQ(test::count_of(err_text, "ストリーム起動失敗"), 0u) << err_text;
    EXPECT_EQ(test::count_of(out_text, "[audio] 再接続しました: "), 1u) << out_text;
}

TEST_F(PulseCapture, DeviceNameFollowsAStreamMovedToAnotherSource) {
    const Speech speech = make_speech(dir_);
    ASSERT_GT(speech.seconds(), 0.5);
    PrivatePulse pulse(dir_, {"first First_Mic", "second Second_Mic"});
    ASSERT_TRUE(pulse.ready());
    PulseCaptureOptions o;
    o.server = pulse.server();
    Watched backend(o);
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture out(STDOUT_FILENO);
    Stream stream(backend, st);
    ASSERT_TRUE(backend.wait_started());
    EXPECT_EQ(recorder_device_name(*st), "Monitor of First_Mic");

    // The only recording stream on this server is the recorder's.
    const std::string index = sh_out(pactl(pulse.server(), "list short source-outputs | cut -f1"));
    ASSERT_FALSE(index.empty());
    ASSERT_EQ(sh(pactl(pulse.server(), "move-source-output " + index + " second.monitor")), 0);
    EXPECT_TRUE(eventually([&] { return recorder_device_name(*st) == "Monitor of Second_Mic"; }, 5s));

    // And the recording comes from there.
    expect_speech(record_speech(*st, speech, "second", pulse.server()), 48000, speech);
    EXPECT_EQ(test::count_of(out.text(), "[audio] 入力デバイスが変わりました: device=Monitor of Second_Mic\n"), 1u);
}

TEST_F(PulseCapture, RemovedSourceIsReplacedByTheOneNowInUse) {
    const Speech speech = make_speech(dir_);
    ASSERT_GT(speech.seconds(), 0.5);
    PrivatePulse pulse(dir_, {"usb USB_Mic", "builtin Builtin_Mic"});
    ASSERT_TRUE(pulse.ready());
    PulseCaptureOptions o;
    o.server = pulse.server();
    Watched backend(o);
    auto st = std::make_shared<RecorderState>();
    Stream stream(backend, st);
    ASSERT_TRUE(backend.wait_started());
    EXPECT_EQ(recorder_device_name(*st), "Monitor of USB_Mic");

    // Unplugged: the source in use goes away.
    const std::string module =
        sh_out(pactl(pulse.server(), "list short modules | grep -F 'sink_name=usb ' | cut -f1"));
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(sh(pactl(pulse.server(), "unload-module " + module)), 0);
    EXPECT_TRUE(eventually([&] { return recorder_device_name(*st) == "Monitor of Builtin_Mic"; }));
    expect_speech(record_speech(*st, speech, "builtin", pulse.server()), 48000, speech);
}

// A test signal whose every 10 ms block carries its own number (1..1000, then again), so that
// a recording tells exactly which stretch of the sound it holds.
constexpr int kBlockFrames = 480;  // 10 ms at 48 kHz
constexpr int kCodes = 1000;
constexpr float kCodeStep = 32.0f;

int16_t code_value(int block) { return static_cast<int16_t>((block % kCodes + 1) * kCodeStep); }

// The block number a sample carries, or -1 when it carries none.
int code_of(float sample) {
    const float steps = sample * 32767.0f / kCodeStep;
    const long code = std::lround(steps);
    if (std::fabs(steps - static_cast<float>(code)) > 0.25f || code < 1 || code > kCodes) return -1;
    return static_cast<int>(code - 1);
}

// Blocks from a to b, on the cycle of codes, between -kCodes/2 and kCodes/2.
int code_distance(int a, int b) {
    int d = ((b - a) % kCodes + kCodes) % kCodes;
    return d > kCodes / 2 ? d - kCodes : d;
}

fs::path write_code_signal(const fs::path& dir, int seconds) {
    const uint32_t frames = static_cast<uint32_t>(seconds) * 48000;
    std::string data;
    for (uint32_t f = 0; f < frames; ++f) {
        const int16_t v = code_value(static_cast<int>(f / kBlockFrames));
        for (int ch = 0; ch < 2; ++ch) data.append(reinterpret_cast<const char*>(&v), 2);
    }
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::string wav = "RIFF" + u32(36 + static_cast<uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(2) +
                      u32(48000) + u32(48000 * 4) + u16(4) + u16(16) + "data" + u32(static_cast<uint32_t>(data.size())) +
                      data;
    const fs::path file = dir / "codes.wav";
    std::ofstream(file, std::ios::binary) << wav;
    return file;
}

// A background process, ended at the end of the test.
class Background {
public:
    explicit Background(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Background() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// The share of the audio in arrivals [from, to) that came in buffers `fits` accepts.
template <class F>
double audio_share(const std::vector<Arrival>& arrivals, size_t from, size_t to, F fits) {
    size_t all = 0, in = 0;
    for (size_t i = from; i < to; ++i) {
        all += arrivals[i].frames;
        if (fits(arrivals[i].frames)) in += arrivals[i].frames;
    }
    return all ? double(in) / double(all) : 0;
}

// Buffers carrying at least `seconds` of audio have arrived since buffer `from`.
bool audio_since(const Watched& backend, size_t from, double seconds, uint32_t rate) {
    const auto a = backend.arrivals();
    size_t frames = 0;
    for (size_t i = from; i < a.size(); ++i) frames += a[i].frames;
    return frames >= seconds * rate;
}

// The pace is read from the audio the buffers carry and the recording's bounds from the order of
// the buffers, never from the clock: a loaded machine delivers late and in bursts, but the
// buffers the server cuts stay as long, and the recorder's share of them stays the same.
TEST_F(PulseCapture, IdleStreamDeliversSeldomAndARecordingKeepsEverythingFromTheKeyPress) {
    // A source that only this stream reads, with a player that asks for no short latency: the
    // size of the buffers is the recorder's own choice.
    ExtraSink sink("zirv_codes", "s16le", 48000);
    ASSERT_TRUE(sink.ok());
    const fs::path signal = write_code_signal(dir_, 60);
    PulseCaptureOptions o;
    o.source = sink.monitor();
    Watched backend(o);
    auto st = std::make_shared<RecorderState>();
    Stream stream(backend, st);
    ASSERT_TRUE(backend.wait_started());
    Background player({"paplay", "--latency-msec=300", "-d", "zirv_codes", signal.string()});

    // Idle: wait until the signal flows, then for two seconds of it.
    ASSERT_TRUE(eventually([&] {
        const auto a = backend.arrivals();
        return !a.empty() && code_of(a.back().last) >= 0;
    }, 20s));
    const size_t idle_from = backend.arrivals().size();
    ASSERT_TRUE(eventually([&] { return audio_since(backend, idle_from, 2.0, 48000); }, 30s));

    // The key press, as the hotkey makes it: the list is cleared, then the flag set. Then at
    // least a second of audio, with half a second of it in short buffers, and the release. The
    // short buffers come once the switch has reached the server: the buffers already on their
    // way when the press came are long ones, however many a slow machine let pile up.
    const size_t press = backend.between_buffers([&] {
        auto guard = st->samples_mutex.lock_or_die();
        st->samples.clear();
        st->recording = true;
    });
    constexpr size_t kShort = 48000 * 15 / 1000;  // frames
    auto short_buffers = [&] {
        const auto a = backend.arrivals();
        return std::count_if(a.begin() + static_cast<long>(press), a.end(),
                             [](const Arrival& x) { return x.frames <= kShort; });
    };
    ASSERT_TRUE(eventually([&] { return sample_count(*st) >= 48000 && short_buffers() >= 50; }, 30s))
        << sample_count(*st) << " samples, " << short_buffers() << " short buffers";
    const size_t release = backend.between_buffers([&] { st->recording = false; });
    const std::vector<float> samples = take(*st);
    const std::vector<Arrival> arrivals = backend.arrivals();
    ASSERT_GE(press, idle_from + 2);

    // Between recordings the stream wakes the process seldom: the audio comes in buffers of
    // about 100 ms (the server may cut a few bytes off one, handed over in the same wake-up).
    // While recording, in buffers of about 10 ms (the level bars and the end of the speech
    // depend on it), read over the last half second before the release.
    EXPECT_GE(audio_share(arrivals, idle_from, press - 1, [](size_t n) { return n >= 48000 * 50 / 1000; }), 0.9);
    size_t tail = release - 1;
    for (size_t frames = 0; tail > press && frames < 24000;) frames += arrivals[--tail].frames;
    EXPECT_GE(audio_share(arrivals, tail, release - 1, [](size_t n) { return n <= kShort; }), 0.9);

    // The recording is the signal without a gap: consecutive blocks, none cut short. A player
    // that falls behind on a loaded machine makes the sink play silence and then drop what the
    // player was late with: a jump in the signal is the player's where silence marks it, and the
    // recorder's anywhere else.
    ASSERT_GE(samples.size(), 48000u);
    int first_code = -1, previous = -1;
    size_t run = 0, coded = 0;
    bool whole = false;    // the current block began at its first sample, with no silence since
    bool silent = false;   // silence since the previous coded sample
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] == 0.0f) {
            silent = true;
            continue;
        }
        const int code = code_of(samples[i]);
        ASSERT_GE(code, 0) << "sample " << i << " carries no code";
        ++coded;
        if (previous < 0) {
            first_code = previous = code;
            run = 1;
            silent = false;
            continue;
        }
        const int d = code_distance(previous, code);
        if (silent) {
            ASSERT_GE(d, 0) << "the signal goes back at sample " << i;
            run = d == 0 ? run + 1 : 1;
            whole = false;
        } else {
            ASSERT_TRUE(d == 0 || d == 1) << "gap of " << d << " blocks at sample " << i;
            if (d == 1) {
                if (whole) {
                    ASSERT_EQ(run, static_cast<size_t>(kBlockFrames)) << "block cut short at sample " << i;
                }
                whole = true;
                run = 0;
            }
            ++run;
        }
        previous = code;
        silent = false;
    }
    ASSERT_GE(coded, 48000u / 2);

    // And it goes on from where the last buffer the recorder saw before the press ended: nothing
    // the source gave after that is missing, so neither is the first speech after the press, and
    // at most the one buffer the press fell into comes along from before it.
    auto last_code = [&](size_t buffer) {  // up to the end of `buffer`, over silent buffers
        for (size_t i = buffer + 1; i-- > idle_from;)
            if (code_of(arrivals[i].last) >= 0) return code_of(arrivals[i].last);
        return -1;
    };
    const bool silent_start = samples.front() == 0.0f;  // the player was late: it may have skipped
    auto follows = [&](size_t buffer) {
        const int d = code_distance(last_code(buffer), first_code);
        return last_code(buffer) >= 0 && (d == 0 || d == 1 || (silent_start && d > 1));
    };
    EXPECT_TRUE(follows(press - 1) || follows(press - 2))
        << "the recording begins at block " << first_code << "; the buffers before the press ended at blocks "
        << last_code(press - 2) << " and " << last_code(press - 1);
}

}  // namespace
}  // namespace zirv
