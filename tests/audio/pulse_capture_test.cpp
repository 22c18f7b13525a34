// Capture from the test desktop's PulseAudio: speech played into the null sink comes back as
// samples at the source's rate.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/capture.h"
#include "audio/level_emitter.h"
#include "audio/pulse_capture.h"
#include "support/console_capture.h"
#include "support/recording_sink.h"

extern char** environ;

namespace zirv {
namespace {

namespace fs = std::filesystem;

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

// Wraps the real backend and tells when the stream has started.
class Watched : public CaptureBackend {
public:
    explicit Watched(PulseCaptureOptions o) : real_(make_pulse_capture_backend(std::move(o))) {}

    std::unique_ptr<CaptureDevice> default_device() override {
        auto d = real_->default_device();
        if (!d) return nullptr;
        return std::make_unique<Device>(std::move(d), *this);
    }

    bool wait_started() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
    }

private:
    struct Device : CaptureDevice {
        Device(std::unique_ptr<CaptureDevice> d, Watched& w) : real(std::move(d)), owner(w) {}
        Result<InputConfig> default_config() override { return real->default_config(); }
        std::optional<std::string> name() override { return real->name(); }
        Status build_and_start(const InputConfig& c, CaptureCallbacks cb) override {
            Status s = real->build_and_start(c, std::move(cb));
            std::lock_guard lock(owner.m_);
            owner.started_ = s.ok();
            owner.cv_.notify_all();
            return s;
        }
        std::unique_ptr<CaptureDevice> real;
        Watched& owner;
    };

    std::unique_ptr<CaptureBackend> real_;
    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
};

// The stream on its own thread, as `zirv-audio` runs it; stopped at the end of the test.
class Stream {
public:
    Stream(Watched& backend, std::shared_ptr<RecorderState> st)
        : thread_([&backend, st](std::stop_token stop) { run_audio_stream_on(backend, st, stop); }) {}

private:
    std::jthread thread_;
};

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zirv-pulse-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A freshly opened source delivers its first buffers late; the program's stream is open long
    // before the first recording, so the tests wait until data flows steadily.
    static size_t sample_count(RecorderState& st) {
        auto guard = st.samples_mutex.lock_or_die();
        return st.samples.size();
    }

    static void warm_up(RecorderState& st) {
        st.recording = true;
        for (int i = 0; i < 500 && sample_count(st) < 24000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        st.recording = false;
        (void)take_samples(st);
    }

    // Records while `speech` plays into `sink`, until half a second of quiet follows the speech
    // in the samples. The null sink delivers unevenly for a while after a player connects, so the
    // end is found in the captured data, not on the clock.
    std::vector<float> record_speech(RecorderState& st, const Speech& speech, const std::string& sink) {
        warm_up(st);
        const uint32_t rate = st.sample_rate.load();
        st.recording = true;
        EXPECT_EQ(sh("paplay -d " + sink + " '" + speech.file.string() + "'"), 0);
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
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        st.recording = false;
        return take_samples(st);
    }

    fs::path dir_;
};

double rms(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    return v.empty() ? 0 : std::sqrt(sum / v.size());
}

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
    const std::vector<float> samples = record_speech(*st, speech, "vsink");
    const double expected = loud_span(speech.samples, speech.rate);
    EXPECT_NEAR(loud_span(samples, 48000), expected, 0.03 * expected + 0.02);
    EXPECT_GT(rms(samples), 0.01);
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
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(PulseCapture, NoSoundServerMeansNoInputDevice) {
    PulseCaptureOptions o;
    o.server = "unix:" + (dir_ / "no-such-socket").string();
    auto backend = make_pulse_capture_backend(o);
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture errs(STDERR_FILENO);
    run_audio_stream_on(*backend, st);
    EXPECT_EQ(errs.text(),
              "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n");
    EXPECT_EQ(recorder_device_name(*st), "（未取得）");
    EXPECT_EQ(st->sample_rate.load(), 16000u);
}

// A second null sink in another sample format, removed again at the end.
class ExtraSink {
public:
    ExtraSink(const std::string& name, const std::string& format) : name_(name) {
        module_ = sh_out("pactl load-module module-null-sink sink_name=" + name + " format=" + format +
                         " rate=44100 channels=2");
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

TEST_F(PulseCapture, UnsupportedSourceFormatIsRefused) {
    ExtraSink sink("zirv_s32", "s32le");
    ASSERT_TRUE(sink.ok());
    PulseCaptureOptions o;
    o.source = sink.monitor();
    auto backend = make_pulse_capture_backend(o);
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture out(STDOUT_FILENO);
    test::ConsoleCapture errs(STDERR_FILENO);
    run_audio_stream_on(*backend, st);  // returns at once: the stream is never built
    const std::string printed = out.text();
    EXPECT_EQ(errs.text(), "[audio] ストリーム起動失敗: 未対応のサンプル形式: I32（マイク確認は Windows 実機で）\n");
    EXPECT_NE(printed.find("rate=44100Hz ch=2 fmt=I32（常時オープン）"), std::string::npos) << printed;
    EXPECT_EQ(st->sample_rate.load(), 44100u);
}

TEST_F(PulseCapture, SixteenBitSourceIsConverted) {
    ExtraSink sink("zirv_s16", "s16le");
    ASSERT_TRUE(sink.ok());
    const Speech speech = make_speech(dir_);
    PulseCaptureOptions o;
    o.source = sink.monitor();
    Watched backend(o);
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture out(STDOUT_FILENO);
    Stream stream(backend, st);
    ASSERT_TRUE(backend.wait_started());
    EXPECT_NE(out.text().find("rate=44100Hz ch=2 fmt=I16（常時オープン）"), std::string::npos);

    const std::vector<float> samples = record_speech(*st, speech, "zirv_s16");
    const double expected = loud_span(speech.samples, speech.rate);
    EXPECT_NEAR(loud_span(samples, 44100), expected, 0.03 * expected + 0.02);
    EXPECT_GT(rms(samples), 0.01);
    for (float x : samples) ASSERT_LE(std::fabs(x), 1.0001f);
}

// A PulseAudio daemon of this test's own, so that stopping it leaves the desktop's sound alone.
class PrivatePulse {
public:
    explicit PrivatePulse(const fs::path& dir) : runtime_(dir / "run") {
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        socket_ = (runtime_ / "native").string();
        const std::string env_runtime = "XDG_RUNTIME_DIR=" + runtime_.string();
        std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                         "--load=module-native-protocol-unix socket=" + socket_,
                                         "--load=module-null-sink sink_name=private rate=48000"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e)
            // Off the session bus, where the desktop's own daemon holds the PulseAudio name.
            if (std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
                std::string_view(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0)
                env_strings.emplace_back(*e);
        env_strings.push_back(env_runtime);
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            if (sh("pactl -s unix:" + socket_ + " info >/dev/null 2>&1") == 0) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~PrivatePulse() { stop(); }

    bool ready() const { return ready_; }
    std::string server() const { return "unix:" + socket_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    fs::path runtime_;
    std::string socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST_F(PulseCapture, LostSoundServerIsReportedOnceAndCaptureEnds) {
    PrivatePulse pulse(dir_);
    ASSERT_TRUE(pulse.ready());
    PulseCaptureOptions o;
    o.server = pulse.server();
    Watched backend(o);
    auto st = std::make_shared<RecorderState>();
    test::ConsoleCapture errs(STDERR_FILENO);
    Stream stream(backend, st);
    ASSERT_TRUE(backend.wait_started());

    pulse.stop();
    const std::string line = "[audio] stream callback error: ";
    for (int i = 0; i < 500 && test::count_of(errs.peek(), line) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a second report
    const std::string text = errs.text();
    EXPECT_EQ(test::count_of(text, line), 1u) << text;
    EXPECT_EQ(test::count_of(text, "ストリーム起動失敗"), 0u) << text;
    // The process lives on and the recorder keeps its device.
    EXPECT_NE(recorder_device_name(*st), "（未取得）");
}

}  // namespace
}  // namespace zirv
