#include "config/settings_commands.h"

#include <utility>

#include "config/settings_file.h"
#include "launch/autostart.h"
#include "secret/protector.h"

namespace zirv {

Settings get_settings(SharedSettings& shared) {
    auto guard = shared.mutex.lock_or_die("settings");
    return clone_settings(shared.value);
}

Status update_settings(SharedSettings& shared, EventSink& events, Settings next, bool key_given) {
    // Reaching the key store can take long; do it before the lock so no reader waits on it.
    if (!next.ai.api_key.empty()) (void)prepare_secret_protection(true);
    {
        auto guard = shared.mutex.lock_or_die("settings");
        Status saved = save_settings(next, !key_given);
        if (!saved) return saved;
        sync_autostart(next.launch_at_login);
        shared.value = clone_settings(next);
    }
    events.emit("settings-changed", settings_json(next));
    return {};
}

}  // namespace zirv
