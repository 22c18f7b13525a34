#include "audio/capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "config/recent_events.h"
#include "util/console.h"

namespace zirv {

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
    cb.on_error = [lost = std::move(lost)](const std::string& text) {
        err_line("[audio] stream callback error: " + text);
        record_recent_event("audio: ストリーム切断 " + text);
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

std::string config_text(const std::string& name, const InputConfig& cfg) {
    return "device=" + name + " rate=" + std::to_string(cfg.sample_rate) + "Hz ch=" + std::to_string(cfg.channels);
}

// One opening of the default device's stream. The first one logs its device before it builds the
// stream; a reopening stays quiet until it has succeeded, and asks for the rate the recorder
// already captures at, so that a recording that spans the loss stays at one rate.
Result<Opened> open_once(CaptureBackend& backend, const std::shared_ptr<RecorderState>& state,
                         const std::shared_ptr<LossSignal>& loss, bool reopening) {
    Opened o;
    o.device = backend.default_device();
    if (!o.device) return err(kNoInputDevice);

    Result<InputConfig> config = o.device->default_config();
    if (!config) return err(config.error());
    o.config = *config;
    if (reopening) o.config.sample_rate = state->sample_rate.load();
    if (reopening && !is_supported_format(o.config.format))
        return err("未対応のサンプル形式: " + std::string(sample_format_name(o.config.format)));
    if (!reopening) state->sample_rate.store(o.config.sample_rate);

    o.name = o.device->name().value_or("unknown");
    if (!reopening) {
        {
            auto guard = state->device_mutex.lock();
            if (!guard) return err("device lock poisoned");
            state->device = o.name;
        }
        record_recent_event("audio: " + config_text(o.name, o.config));
        out_line("[audio] " + config_text(o.name, o.config) +
                 " fmt=" + std::string(sample_format_name(o.config.format)) + "（常時オープン）");
        if (!is_supported_format(o.config.format))
            return err("未対応のサンプル形式: " + std::string(sample_format_name(o.config.format)));
    }

    Status started = o.device->build_and_start(
        o.config, make_capture_callbacks(state, o.config.format, o.config.channels, [loss] { loss->raise(); }));
    if (!started) return err(started.error());
    return o;
}

}  // namespace

Status open_input_stream(CaptureBackend& backend, std::shared_ptr<RecorderState> state, std::stop_token stop,
                         const ReconnectPolicy& policy) {
    using Clock = std::chrono::steady_clock;
    auto loss = std::make_shared<LossSignal>();
    Result<Opened> first = open_once(backend, state, loss, false);
    if (!first) return err(first.error());
    std::unique_ptr<CaptureDevice> device = std::move(first->device);

    // Keep the stream; when it is lost, reopen it. A recording in progress is left alone: its
    // samples stay in the list and the new stream appends to them.
    std::chrono::milliseconds wait = policy.first;
    Clock::time_point opened_at = Clock::now();
    while (loss->wait_lost(stop)) {
        device.reset();  // the lost stream's resources, on this thread, not the capture thread
        if (Clock::now() - opened_at >= policy.settled) wait = policy.first;
        for (;;) {
            if (!loss->sleep(wait, stop)) return {};
            wait = std::min(wait * 2, policy.longest);
            loss->reset();
            Result<Opened> again = open_once(backend, state, loss, true);
            if (!again) continue;  // quiet: the loss has been reported, the return will be
            device = std::move(again->device);
            opened_at = Clock::now();
            if (auto guard = state->device_mutex.lock()) state->device = again->name;
            const std::string text = config_text(again->name, again->config);
            record_recent_event("audio: 再接続 " + text);
            out_line("[audio] 再接続しました: " + text +
                     " fmt=" + std::string(sample_format_name(again->config.format)));
            break;
        }
    }
    return {};
}

void run_audio_stream_on(CaptureBackend& backend, std::shared_ptr<RecorderState> state, std::stop_token stop,
                         const ReconnectPolicy& policy) {
    Status s = open_input_stream(backend, std::move(state), stop, policy);
    if (!s) err_line("[audio] ストリーム起動失敗: " + s.error() + "（マイク確認は Windows 実機で）");
}

}  // namespace zirv
