// The level thread: while a recording runs, sends the latest buffer's loudness to the page about
// thirty times a second for the HUD's level bars.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "audio/recorder_state.h"
#include "util/events.h"

namespace zirv {

inline constexpr int kLevelIntervalMs = 33;

// The JSON number for a level: the shortest decimal form that reads back as the same float
// ("0.70710677", "0.0", "1e-7"), or "null" when the value is not finite.
std::string level_json(float level);

// One tick: sends "audio-level" with the current level when a recording runs. Returns whether
// an event was sent.
bool emit_level_once(EventSink& sink, const RecorderState& state);

// Thread body of `zirv-audio-emit`: every 33 ms of a recording, one tick; between recordings it
// sleeps until woken (wake_level_thread, or the first captured buffer of a recording). Runs until
// `stop` is requested (the program never requests it; tests do).
void run_level_emitter(EventSink& sink, std::shared_ptr<RecorderState> state, std::stop_token stop = {});

}  // namespace zirv
