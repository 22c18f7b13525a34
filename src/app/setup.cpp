#include "app/setup.h"

#include <filesystem>
#include <memory>

#include "app/app_state.h"
#include "app/fatal.h"
#include "app/hud.h"
#include "app/window_events.h"
#include "audio/capture.h"
#include "config/settings_file.h"
#include "audio/level_emitter.h"
#include "engine/locator.h"
#include "history/history.h"
#include "hotkey/hotkey_desktop.h"
#include "launch/autostart.h"
#include "update/updater.h"
#include "util/console.h"
#include "util/safe_file.h"
#include "util/thread.h"

namespace zirv {

namespace {

// Interrupted saves of earlier runs leave their temporary files behind, each a copy of what was
// being saved (the protected key, the account token). Writes of this process are never older
// than the process itself.
void remove_interrupted_writes() {
    const auto started = process_start_time();
    const std::filesystem::path app = app_dir();
    // The application folder is used wherever it leads, as every read and write of the program
    // is. Exports and reports are named by the program inside it: a link there leads to a folder
    // of the user's (or anyone's) that the program never made, and nothing is removed through it.
    (void)remove_writer_leftovers(app, started, {}, FolderLink::follow);
    for (const auto& dir : {app / "exports", app / "reports"})
        (void)remove_writer_leftovers(dir, started, {}, FolderLink::leave);
    // Only the login entry's own leftovers go from the autostart folder, wherever it leads.
    if (auto entry = autostart_entry_path())
        (void)remove_writer_leftovers(entry->parent_path(), started, entry->filename().string(), FolderLink::follow);
    // Updates that were cut off leave downloaded packages and unpacked trees, each as large as a
    // release, beside the installed versions.
    if (auto layout = update::running_layout()) (void)update::remove_update_leftovers(*layout, started);
}

}  // namespace

Status setup_app(shell::AppHandle& app) {
    remove_interrupted_writes();

    auto icon = app.default_window_icon();
    if (!icon) fatal_error("default window icon (icons/ に設定済み)");
    if (Status s = app.create_tray(tray_options(*icon)); !s) return s;
    const bool tray_host = app.tray_host_present();
    if (!tray_host) out_line(kNoTrayLine);

    auto hud = app.create_window(hud_window_config());
    if (!hud) return err(hud.error());
    shell::Window& hud_window = **hud;
    (void)hud_window.set_ignore_cursor_events(true);
    if (auto monitor = hud_window.primary_monitor(); monitor && monitor->has_value()) {
        const shell::Monitor& m = **monitor;
        (void)hud_window.set_position(hud_position_on(m));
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
        out_line(tray_host ? kAutostartLine : kAutostartNoTrayLine);
    }

    (void)sync_autostart(copy.launch_at_login);  // its failures are logged there; start-up goes on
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
