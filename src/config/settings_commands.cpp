#include "config/settings_commands.h"

#include <utility>

#include "config/settings_file.h"
#include "launch/autostart.h"
#include "secret/protector.h"
#include "util/console.h"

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
        const bool login_change = next.launch_at_login != shared.value.launch_at_login;
        Status applied = sync_autostart(next.launch_at_login);
        // A login start the user switched that cannot be made so fails the update like a save that
        // cannot be written: the page is told, and the file goes back to the record in memory, so
        // that neither claims a login start that is not there (nor a removal that did not happen).
        // With the switch unchanged, the registration is only brought back in line where it went
        // astray, and a failure there is logged alone: it must not stop the saving of other settings.
        if (!applied && login_change) {
            if (Status restored = save_settings(shared.value); !restored)
                err_line("[config] 設定を元に戻せません: " + restored.error());
            return applied;
        }
        shared.value = clone_settings(next);
    }
    events.emit("settings-changed", settings_json(next));
    return {};
}

}  // namespace zirv
