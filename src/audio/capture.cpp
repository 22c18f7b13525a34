#include "audio/capture.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "config/recent_events.h"
#include "util/console.h"

namespace zirv {

CaptureCallbacks make_capture_callbacks(std::shared_ptr<RecorderState> state, SampleFormat format,
                                        uint32_t channels) {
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
    cb.on_error = [](const std::string& text) { err_line("[audio] stream callback error: " + text); };
    return cb;
}

Status open_input_stream(CaptureBackend& backend, std::shared_ptr<RecorderState> state,
                         std::stop_token stop) {
    std::unique_ptr<CaptureDevice> device = backend.default_device();
    if (!device) return err(kNoInputDevice);

    Result<InputConfig> config = device->default_config();
    if (!config) return err(config.error());
    const InputConfig cfg = *config;
    state->sample_rate.store(cfg.sample_rate);

    const std::string name = device->name().value_or("unknown");
    {
        auto guard = state->device_mutex.lock();
        if (!guard) return err("device lock poisoned");
        state->device = name;
    }
    const std::string rate = std::to_string(cfg.sample_rate);
    const std::string ch = std::to_string(cfg.channels);
    record_recent_event("audio: device=" + name + " rate=" + rate + "Hz ch=" + ch);
    out_line("[audio] device=" + name + " rate=" + rate + "Hz ch=" + ch +
             " fmt=" + std::string(sample_format_name(cfg.format)) + "（常時オープン）");

    if (!is_supported_format(cfg.format))
        return err("未対応のサンプル形式: " + std::string(sample_format_name(cfg.format)));

    Status started = device->build_and_start(cfg, make_capture_callbacks(state, cfg.format, cfg.channels));
    if (!started) return started;

    // Keep the stream: it is never closed while the process runs.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return {};
}

void run_audio_stream_on(CaptureBackend& backend, std::shared_ptr<RecorderState> state,
                         std::stop_token stop) {
    Status s = open_input_stream(backend, std::move(state), stop);
    if (!s) err_line("[audio] ストリーム起動失敗: " + s.error() + "（マイク確認は Windows 実機で）");
}

}  // namespace zirv
