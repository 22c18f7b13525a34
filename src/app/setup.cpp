#include "app/setup.h"

#include <memory>

#include "app/app_state.h"
#include "app/fatal.h"
#include "app/hud.h"
#include "app/window_events.h"
#include "audio/capture.h"
#include "audio/level_emitter.h"
#include "engine/locator.h"
#include "history/history.h"
#include "hotkey/hotkey_desktop.h"
#include "launch/autostart.h"
#include "util/console.h"
#include "util/thread.h"

namespace zirv {

Status setup_app(shell::AppHandle& app) {
    auto icon = app.default_window_icon();
    if (!icon) fatal_error("default window icon (icons/ に設定済み)");
    if (Status s = app.create_tray(tray_options(*icon)); !s) return s;

    auto hud = app.create_window(hud_window_config());
    if (!hud) return err(hud.error());
    shell::Window& hud_window = **hud;
    (void)hud_window.set_ignore_cursor_events(true);
    if (auto monitor = hud_window.primary_monitor(); monitor && monitor->has_value()) {
        const shell::Monitor& m = **monitor;
        (void)hud_window.set_position(hud_position(m.size.width, m.size.height, m.scale_factor));
    }

    auto state = app.state<AppState>();
    if (!state) fatal_error("state not managed: AppState");
    std::shared_ptr<SharedSettings> settings = state->settings;
    std::shared_ptr<RecorderState> recorder = state->recorder;
    Settings copy;
    {
        auto guard = settings->mutex.lock_or_die("settings");
        copy = settings->value;
    }

    if (started_for_login(app.args())) {
        if (auto main = app.get_window(kMainWindow)) (void)main->hide();
        out_line(kAutostartLine);
    }

    sync_autostart(copy.launch_at_login);
    open_history_db();

    shell::AppHandle* handle = &app;
    if (Status s = try_spawn_named("zirv-audio", [recorder] { run_audio_stream(recorder); }); !s)
        fatal_error("failed to spawn audio thread: " + s.error());
    if (Status s = try_spawn_named("zirv-audio-emit",
                                   [handle, recorder] { run_level_emitter(handle->events(), recorder); });
        !s)
        fatal_error("failed to spawn audio-emit thread: " + s.error());
    // The readiness check only logs; start-up goes on without it, and without a word about it.
    (void)try_spawn_named("zirv-whisper-check", [model = copy.model] { check_whisper(model); });
    if (Status s = try_spawn_named("zirv-hotkey",
                                   [handle, settings, recorder] {
                                       run_desktop_hotkey_listener(handle->events(), settings, recorder);
                                   });
        !s)
        fatal_error("failed to spawn hotkey thread: " + s.error());
    return {};
}

}  // namespace zirv
