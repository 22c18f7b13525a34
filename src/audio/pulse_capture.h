// The microphone through PulseAudio (also served by PipeWire's PulseAudio server).
#pragma once

#include <memory>
#include <string>

#include "audio/capture.h"

namespace zirv {

struct PulseCaptureOptions {
    std::string server;  // empty: the default server
    std::string source;  // empty: the server's default source
    // Record fragment length. Small, because a buffer that arrives after the stop is dropped and
    // a large fragment would cut off the end of the speech.
    unsigned fragment_ms = 10;
};

std::unique_ptr<CaptureBackend> make_pulse_capture_backend(PulseCaptureOptions options = {});

}  // namespace zirv
