// The hotkey listener: turns the desktop's key events into the three recording actions (start,
// stop, discard with Esc) and tells the page about each through "recording-changed", "cue" and
// "status". A stop hands the finished recording to one dictation worker on its own thread.
//
// The state machine here is toolkit-free: the key source, the foreground-application query and
// the worker body come in through HotkeyHooks, so the table can be driven with synthetic events.
// The desktop wiring (X11 key source, real worker) is run_desktop_hotkey_listener in
// hotkey/hotkey_desktop.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder_state.h"
#include "config/settings.h"
#include "config/shared_settings.h"
#include "hotkey/key_source.h"
#include "util/events.h"
#include "util/result.h"

namespace zirv {

inline constexpr uint32_t kVkEscape = 0x1B;
inline constexpr uint32_t kVkRightAlt = 0xA5;

// One physical key the `hotkey` setting resolves to.
struct HotkeyTarget {
    uint32_t vk = kVkRightAlt;
    std::string name;  // shown after "target=" in the start line
    bool operator==(const HotkeyTarget&) const = default;
};

// The key table: exact, case-sensitive names; anything else (the empty text too) is right Alt.
HotkeyTarget resolve_hotkey(std::string_view hotkey);
// Alt, Ctrl, Shift or the Windows key, either side: keys a program may act on when they are
// pressed and released alone.
bool is_modifier_key(uint32_t vk);
// Hold mode unless `mode` is exactly "toggle".
bool hold_mode(std::string_view mode);
// "toggle" or "hold(長押し)".
std::string_view mode_label(bool hold);

// Everything a stop hands to one dictation worker. The samples are moved out of the shared list
// at the stop, so each worker gets exactly its own recording even when the next one has started.
struct StoppedRecording {
    Settings settings;                       // snapshot taken under the settings lock at the stop
    std::string app;                         // foreground application's name, may be empty
    std::vector<float> samples;              // mono samples of this recording
    uint32_t sample_rate = 16000;            // capture rate of those samples
    bool stream_open = true;                 // whether the microphone stream ran at the stop
    std::shared_ptr<RecorderState> recorder; // the shared recorder, for the worker's own use
};

struct HotkeyHooks {
    // Name of the foreground application (file name without extension); asked on the worker's
    // thread right after the stop, so the key callback never waits on the display server.
    std::function<std::string()> foreground_app;
    // Body of one `zirv-pipeline` thread.
    std::function<void(StoppedRecording)> run_worker;
};

// The listener's state, built once; touched only on the key source's thread.
struct HotkeyState {
    EventSink* events = nullptr;
    std::string hotkey;  // the setting as stored
    HotkeyTarget target;
    bool hold = true;
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
    // Whether the target key was seen going down and not yet up. A release without a press is
    // not a key the user let go of (tools that send keys let go of modifiers whether or not they
    // are held), and in toggle mode it would start a recording. The program's own paste keys
    // never get here: the key source drops them.
    bool target_down = false;
    std::shared_ptr<RecorderState> recorder;
    std::shared_ptr<SharedSettings> settings;
    HotkeyHooks hooks;
    // Called at each press of a modifier target that follows its release (auto-repeats do not
    // count), in both modes: the key source's mask_modifier. The target still reaches the focused
    // program, but a hotkey tapped alone would open its menu bar, and the paste's Ctrl+V that
    // follows would then go to that menu.
    std::function<void()> mask_modifier;
};

// Sends "recording-changed"; false when it could not be sent (callers ignore it).
bool emit_recording_changed(EventSink& events, bool recording);
// Sends "cue" with `name` while `sound_feedback` is on in the live settings; a poisoned settings
// lock counts as off.
void emit_cue(EventSink& events, SharedSettings& settings, std::string_view name);

// Clears the sample list, sets the recording flag, logs and sends the start events.
void start_recording(EventSink& events, RecorderState& recorder, SharedSettings& settings);
// Clears the recording flag, sends the stop events, takes the samples and a settings snapshot and
// starts one `zirv-pipeline` thread with them. A poisoned settings or samples lock ends the process.
void stop_recording(HotkeyState& state);

// The callback of the key source: one event at a time, on the source's thread.
void on_key_event(HotkeyState& state, const KeyEvent& event);

// Builds the state from the settings (read here, once) without logging or listening.
HotkeyState make_hotkey_state(EventSink& events, std::shared_ptr<SharedSettings> settings,
                              std::shared_ptr<RecorderState> recorder, HotkeyHooks hooks);

using KeySourceOpener = std::function<Result<std::unique_ptr<KeySource>>()>;

// Body of `zirv-hotkey`: reads `hotkey` and `mode` once, prints the start line, opens the key
// source and feeds it to on_key_event until the source ends, with the source's mask_modifier as
// the state's. When the source cannot be opened it prints the failure line and returns.
void run_hotkey_listener(EventSink& events, std::shared_ptr<SharedSettings> settings,
                         std::shared_ptr<RecorderState> recorder, const KeySourceOpener& open_source,
                         HotkeyHooks hooks);

}  // namespace zirv
