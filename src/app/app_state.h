// The one managed application state: the shared settings record under its lock and the shared
// microphone state. Created once at start-up and kept by the framework until the process ends;
// the two handles never change, every user takes a copy of the handle it needs.
#pragma once

#include <memory>

#include "audio/recorder_state.h"
#include "config/shared_settings.h"

namespace zirv {

struct AppState {
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<RecorderState> recorder;
};

}  // namespace zirv
