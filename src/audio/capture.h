// Opening the always-open microphone stream, independent of the audio system underneath. A
// platform implements CaptureBackend (PulseAudio here); the order of the steps, the log lines and
// the error texts live in run_audio_stream_on.
#pragma once

#include <chrono>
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
    // The library's text for a stream error; capture has ended when this is called. Called at
    // most once per stream.
    std::function<void(const std::string&)> on_error;
    // The stream now reads from another source (moved by the sound system or by the user); the
    // new source's name.
    std::function<void(const std::string&)> on_device_changed;
    // Whether a recording runs. Between recordings a stream may deliver in larger pieces, as long
    // as it never drops what it captured: a recording takes the whole buffer that arrives after
    // its start.
    std::function<bool()> recording;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // The device's rate and channel count, and the sample format its stream delivers: the
    // device's own, or one the audio system converts it to.
    virtual Result<InputConfig> default_config() = 0;
    // Empty when the name cannot be read.
    virtual std::optional<std::string> name() = 0;
    // Builds the stream in `config` and starts it. The rate may differ from the device's own
    // (after a reconnect the stream keeps the first stream's rate; the sound system converts).
    // The callbacks run on the library's capture thread until the device object is destroyed.
    virtual Status build_and_start(const InputConfig& config, CaptureCallbacks callbacks) = 0;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // The system's default capture device; null when there is none or it cannot be obtained.
    virtual std::unique_ptr<CaptureDevice> default_device() = 0;
};

// How the recorder waits before each new attempt to open a stream, whether none has opened yet
// (no sound server, no source) or the running one was lost: `first` after the failure or the
// loss, then twice as long after each failed attempt, at most `longest`. A stream that is lost
// again within `settled` of coming back goes on with the longer waits, so a stream that fails at
// once never turns into a busy loop.
struct ReconnectPolicy {
    std::chrono::milliseconds first{250};
    std::chrono::milliseconds longest{8000};
    std::chrono::milliseconds settled{30000};
};

// The callbacks for a stream of `channels` channels feeding `state`: each buffer is converted to
// floats and handed to push_samples; a stream error prints "[audio] stream callback error: {}",
// marks the recorder as having no stream (`stream_open` false; the device keeps its name) and then
// calls `lost`; a move to another source renames the recorder's device.
CaptureCallbacks make_capture_callbacks(std::shared_ptr<RecorderState> state, SampleFormat format,
                                        uint32_t channels, std::function<void()> lost = {});

// Thread body of `zirv-audio` on a given backend: opens the default device's stream in its own
// format and keeps it running. The first attempt is always made; when it fails, the start-up
// failure line is printed once and the attempts go on quietly with the waits of `policy` until a
// stream opens, so a sound server or microphone that comes after the program is picked up. When
// a running stream is lost it is reopened the same way (on the then default device, at the first
// stream's rate); the samples of a recording in progress stay where they are and the recording
// goes on in the new stream. Returns only once `stop` is requested (tests), with no stream open.
void run_audio_stream_on(CaptureBackend& backend, std::shared_ptr<RecorderState> state,
                         std::stop_token stop = {}, const ReconnectPolicy& policy = {});

// Thread body of `zirv-audio` with the platform's own audio system (defined by the platform
// library, zirv_audio_linux here).
void run_audio_stream(std::shared_ptr<RecorderState> state);

}  // namespace zirv
