/*
 * Connects the toolkit-free hotkey state machine to the desktop's key source and to run_dictation,
 * repacking each StoppedRecording as a DictationJob on that stop's `zirv-pipeline` thread.
 */
#include "hotkey/hotkey_desktop.h"

#include <utility>

#include "dictation/dictation.h"
#include "hotkey/hotkey.h"
#include "inject/inject.h"

namespace zirv {

void run_desktop_hotkey_listener(EventSink& events, std::shared_ptr<SharedSettings> settings,
                                 std::shared_ptr<RecorderState> recorder) {
    HotkeyHooks hooks;
    // The foreground application is asked by the worker while the engine runs (DictationJob::find_app).
    hooks.run_worker = [&events](StoppedRecording stopped) {
        // stopped.app is empty here because hooks.foreground_app stays unset; find_app takes its
        // place.
        DictationJob job;
        job.events = &events;
        job.settings = std::move(stopped.settings);
        job.find_app = [] { return foreground_app_name(); };
        job.samples = std::move(stopped.samples);
        job.sample_rate = stopped.sample_rate;
        job.stream_open = stopped.stream_open;
        run_dictation(std::move(job));
    };
    // The opener runs only after the settings are read, so a poisoned settings lock throws before
    // any key source is opened.
    run_hotkey_listener(events, std::move(settings), std::move(recorder), [] { return open_desktop_key_source(); },
                        std::move(hooks));
}

}  // namespace zirv
