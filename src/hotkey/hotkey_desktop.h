// The hotkey listener on this desktop: XInput2 key events, the X11 foreground window's program
// name and the real dictation worker.
#pragma once

#include <memory>

#include "audio/recorder_state.h"
#include "config/shared_settings.h"
#include "util/events.h"

namespace zirv {

// Body of the `zirv-hotkey` thread that the setup step starts. `events` must live as long as the
// process (every worker sends through it). Returns only when the key source cannot be opened or
// the display connection ends.
void run_desktop_hotkey_listener(EventSink& events, std::shared_ptr<SharedSettings> settings,
                                 std::shared_ptr<RecorderState> recorder);

}  // namespace zirv
