#include "audio/capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "config/recent_events.h"
#include "util/console.h"

namespace zirv {

namespace {

// No stream runs. The recorder keeps naming the device last tried: that is the microphone the
// user has to look at.
void forget_stream(RecorderState& state) { state.stream_open.store(false); }

}  // namespace

CaptureCallbacks make_capture_callbacks(std::shared_ptr<RecorderState> state, SampleFormat format,
                                        uint32_t channels, std::function<void()> lost) {
    CaptureCallbacks cb;
    switch (format) {
        case SampleFormat::F32:
            cb.on_f32 = [state, channels](std::span<const float> data) {
                push_samples(*state, data, channels);
            };
            break;
        case SampleFormat::I16:
            cb.on_i16 = [state, channels](std::span<const int16_t> data) {
                const std::vector<float> f = i16_to_f32(data);
                push_samples(*state, f, channels);
            };
            break;
        case SampleFormat::U16:
            cb.on_u16 = [state, channels](std::span<const uint16_t> data) {
                const std::vector<float> f = u16_to_f32(data);
                push_samples(*state, f, channels);
            };
            break;
        default:
            break;
    }
    cb.on_error = [state, lost = std::move(lost)](const std::string& text) {
        err_line("[audio] stream callback error: " + text);
        record_recent_event("audio: ストリーム切断 " + text);
        forget_stream(*state);
        if (lost) lost();
    };
    cb.on_device_changed = [state](const std::string& name) {
        {
            auto guard = state->device_mutex.lock();
            if (!guard) return;  // a poisoned name stays as it was
            if (state->device == name) return;
            state->device = name;
        }
        out_line("[audio] 入力デバイスが変わりました: device=" + name);
        record_recent_event("audio: device=" + name + "（切替）");
    };
    cb.recording = [state] { return state->recording.load(); };
    return cb;
}

namespace {

// Set from the capture thread when the running stream is lost; the `zirv-audio` thread waits on it.
class LossSignal {
public:
    void raise() {
        {
            std::lock_guard lock(m_);
            lost_ = true;
        }
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard lock(m_);
        lost_ = false;
    }
    // True when the stream was lost, false when `stop` was requested.
    bool wait_lost(std::stop_token stop) {
        std::unique_lock lock(m_);
        return cv_.wait(lock, stop, [&] { return lost_; });
    }
    // False when `stop` was requested during the wait.
    bool sleep(std::chrono::milliseconds d, std::stop_token stop) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, stop, d, [] { return false; });
        return !stop.stop_requested();
    }

private:
    std::mutex m_;
    std::condition_variable_any cv_;
    bool lost_ = false;
};

struct Opened {
    std::unique_ptr<CaptureDevice> device;
    InputConfig config;
    std::string name;
};

// Which attempt at opening a stream this is.
enum class Attempt {
    first,   // the program's first: says what it found before it builds the stream
    waiting, // no stream has run yet, the first attempt failed and said so: quiet until it works
    reopen,  // a stream ran and was lost: quiet until it works, at the rate the recorder has
};

std::string config_text(const std::string& name, const InputConfig& cfg) {
    return "device=" + name + " rate=" + std::to_string(cfg.sample_rate) + "Hz ch=" + std::to_string(cfg.channels);
}

std::string format_text(const InputConfig& cfg) { return " fmt=" + std::string(sample_format_name(cfg.format)); }

// One attempt at opening the default device's stream. A reopening asks for the rate the recorder
// already captures at, so that a recording that spans the loss stays at one rate.
Result<Opened> open_once(CaptureBackend& backend, const std::shared_ptr<RecorderState>& state,
                         const std::shared_ptr<LossSignal>& loss, Attempt attempt) {
    Opened o;
    o.device = backend.default_device();
    if (!o.device) return err(kNoInputDevice);

    Result<InputConfig> config = o.device->default_config();
    if (!config) return err(config.error());
    o.config = *config;
    if (attempt == Attempt::reopen)
        o.config.sample_rate = state->sample_rate.load();
    else
        state->sample_rate.store(o.config.sample_rate);

    o.name = o.device->name().value_or("unknown");
    // From here on the recorder names this device, whether or not its stream comes to run. A
    // poisoned name lock leaves the name as it was (the diagnostics, which read it, end the
    // process on it).
    if (auto guard = state->device_mutex.lock()) state->device = o.name;
    if (attempt == Attempt::first) {
        record_recent_event("audio: " + config_text(o.name, o.config));
        out_line("[audio] " + config_text(o.name, o.config) + format_text(o.config) + "（常時オープン）");
    }
    if (!is_supported_format(o.config.format))
        return err("未対応のサンプル形式: " + std::string(sample_format_name(o.config.format)));

    // Buffers may arrive as soon as the stream starts, before build_and_start has returned: the
    // stream counts as running from here on, and no longer if it does not start (or is lost at
    // once: the stream error says so too).
    state->stream_open.store(true);
    Status started = o.device->build_and_start(
        o.config, make_capture_callbacks(state, o.config.format, o.config.channels, [loss] { loss->raise(); }));
    if (!started) {
        forget_stream(*state);
        return err(started.error());
    }
    return o;
}

// The stream runs: the lines say so where the attempt has not said it yet.
void announce(const Opened& o, Attempt attempt) {
    const std::string text = config_text(o.name, o.config);
    switch (attempt) {
        case Attempt::first: break;
        case Attempt::waiting:
            record_recent_event("audio: " + text);
            out_line("[audio] " + text + format_text(o.config) + "（常時オープン）");
            break;
        case Attempt::reopen:
            record_recent_event("audio: 再接続 " + text);
            out_line("[audio] 再接続しました: " + text + format_text(o.config));
            break;
    }
}

}  // namespace

void run_audio_stream_on(CaptureBackend& backend, std::shared_ptr<RecorderState> state, std::stop_token stop,
                         const ReconnectPolicy& policy) {
    using Clock = std::chrono::steady_clock;
    auto loss = std::make_shared<LossSignal>();
    Attempt attempt = Attempt::first;
    std::chrono::milliseconds wait = policy.first;
    for (;;) {
        loss->reset();
        Result<Opened> opened = open_once(backend, state, loss, attempt);
        if (opened) {
            std::unique_ptr<CaptureDevice> device = std::move(opened->device);
            announce(*opened, attempt);
            const Clock::time_point opened_at = Clock::now();
            const bool lost = loss->wait_lost(stop);
            device.reset();  // the stream's resources, on this thread, not the capture thread
            forget_stream(*state);
            if (!lost) return;
            // A recording in progress is left alone: its samples stay in the list and the new
            // stream appends to them.
            attempt = Attempt::reopen;
            if (Clock::now() - opened_at >= policy.settled) wait = policy.first;
        } else if (attempt == Attempt::first) {
            // Said once; the sound server or the microphone may still come (a login start before
            // the sound server, a headset plugged in later), so the attempts go on quietly.
            err_line("[audio] ストリーム起動失敗: " + opened.error() + "（マイク確認は Windows 実機で）");
            attempt = Attempt::waiting;
        }
        if (!loss->sleep(wait, stop)) return;
        wait = std::min(wait * 2, policy.longest);
    }
}

}  // namespace zirv
