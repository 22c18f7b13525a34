// The microphone through PulseAudio (also served by PipeWire's PulseAudio server).
#pragma once

#include <memory>
#include <string>

#include "audio/capture.h"

namespace zirv {

struct PulseCaptureOptions {
    std::string server;  // empty: the default server
    std::string source;  // empty: the server's default source
    // Record fragment length while a recording runs. Small, because a buffer that arrives after
    // the stop is dropped and a large fragment would cut off the end of the speech.
    unsigned fragment_ms = 10;
    // Between recordings. Larger, so the idle stream seldom wakes the process; a recording takes
    // the whole fragment that arrives after its start, so nothing after the key press is lost,
    // and at most this much from before it is kept.
    unsigned idle_fragment_ms = 100;
};

std::unique_ptr<CaptureBackend> make_pulse_capture_backend(PulseCaptureOptions options = {});

}  // namespace zirv
