// Opening the always-open microphone stream, independent of the audio system underneath. A
// platform implements CaptureBackend (PulseAudio here); the order of the steps, the log lines and
// the error texts live in open_input_stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "audio/recorder_state.h"
#include "audio/sample_format.h"
#include "util/result.h"

namespace zirv {

inline constexpr const char* kNoInputDevice = "入力デバイスが見つかりません";

struct InputConfig {
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// What a running stream calls on its capture thread. Exactly one of the data callbacks is set:
// the one of the stream's sample format.
struct CaptureCallbacks {
    std::function<void(std::span<const float>)> on_f32;
    std::function<void(std::span<const int16_t>)> on_i16;
    std::function<void(std::span<const uint16_t>)> on_u16;
    // The library's text for a stream error; capture has ended when this is called.
    std::function<void(const std::string&)> on_error;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual Result<InputConfig> default_config() = 0;
    // Empty when the name cannot be read.
    virtual std::optional<std::string> name() = 0;
    // Builds the stream in `config` (the library's default buffer size) and starts it. The
    // callbacks run on the library's capture thread until the device object is destroyed.
    virtual Status build_and_start(const InputConfig& config, CaptureCallbacks callbacks) = 0;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // The system's default capture device; null when there is none or it cannot be obtained.
    virtual std::unique_ptr<CaptureDevice> default_device() = 0;
};

// The callbacks for a stream of `channels` channels feeding `state`: each buffer is converted to
// floats and handed to push_samples; a stream error prints "[audio] stream callback error: {}".
CaptureCallbacks make_capture_callbacks(std::shared_ptr<RecorderState> state, SampleFormat format,
                                        uint32_t channels);

// Opens the default device's stream in its own format and keeps it running. Returns only on
// failure, with the error text, or (tests only) once `stop` is requested, with success.
Status open_input_stream(CaptureBackend& backend, std::shared_ptr<RecorderState> state,
                         std::stop_token stop = {});

// Thread body of `zirv-audio` on a given backend: open_input_stream, and on failure the start-up
// failure line. Nothing retries.
void run_audio_stream_on(CaptureBackend& backend, std::shared_ptr<RecorderState> state,
                         std::stop_token stop = {});

// Thread body of `zirv-audio` with the platform's own audio system (defined by the platform
// library, zirv_audio_linux here).
void run_audio_stream(std::shared_ptr<RecorderState> state);

}  // namespace zirv
