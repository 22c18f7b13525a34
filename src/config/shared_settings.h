// The one current Settings record of the process, under the settings lock. Readers copy it while
// holding the lock. Lock order: while this lock is held only the recent-events mutex may be taken.
#pragma once

#include "config/settings.h"
#include "util/sync.h"

namespace zirv {

struct SharedSettings {
    PoisonMutex mutex;
    Settings value;
};

}  // namespace zirv
