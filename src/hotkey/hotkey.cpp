#include "hotkey/hotkey.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "config/recent_events.h"
#include "util/console.h"
#include "util/thread.h"

namespace zirv {
namespace {

struct KeyName {
    std::string_view name;
    uint32_t vk;
    std::string_view key;
};

constexpr std::array kKeyTable{
    KeyName{"AltRight", 0xA5, "right Alt"},        KeyName{"RightAlt", 0xA5, "right Alt"},
    KeyName{"AltGr", 0xA5, "right Alt"},           KeyName{"AltLeft", 0xA4, "left Alt"},
    KeyName{"LeftAlt", 0xA4, "left Alt"},          KeyName{"ControlRight", 0xA3, "right Ctrl"},
    KeyName{"RightControl", 0xA3, "right Ctrl"},   KeyName{"ControlLeft", 0xA2, "left Ctrl"},
    KeyName{"LeftControl", 0xA2, "left Ctrl"},     KeyName{"ShiftRight", 0xA1, "right Shift"},
    KeyName{"RightShift", 0xA1, "right Shift"},    KeyName{"ShiftLeft", 0xA0, "left Shift"},
    KeyName{"LeftShift", 0xA0, "left Shift"},      KeyName{"MetaLeft", 0x5B, "left Meta"},
    KeyName{"LeftMeta", 0x5B, "left Meta"},        KeyName{"MetaRight", 0x5C, "right Meta"},
    KeyName{"RightMeta", 0x5C, "right Meta"},      KeyName{"CapsLock", 0x14, "Caps Lock"},
};

std::string target_name(std::string_view key, uint32_t vk) {
    char code[16];
    std::snprintf(code, sizeof code, " (0x%02X)", static_cast<unsigned>(vk));
    return std::string(key) + code;
}

}  // namespace

HotkeyTarget resolve_hotkey(std::string_view hotkey) {
    for (const KeyName& k : kKeyTable)
        if (k.name == hotkey) return {k.vk, target_name(k.key, k.vk)};
    for (uint32_t n = 1; n <= 12; ++n)
        if (hotkey == "F" + std::to_string(n)) return {0x70 + n - 1, target_name(hotkey, 0x70 + n - 1)};
    return {kVkRightAlt, target_name("right Alt", kVkRightAlt)};
}

bool is_modifier_key(uint32_t vk) { return (vk >= 0xA0 && vk <= 0xA5) || vk == 0x5B || vk == 0x5C; }

bool hold_mode(std::string_view mode) { return mode != "toggle"; }

std::string_view mode_label(bool hold) { return hold ? "hold(長押し)" : "toggle"; }

bool emit_recording_changed(EventSink& events, bool recording) {
    return events.emit("recording-changed", recording ? "true" : "false");
}

void emit_cue(EventSink& events, SharedSettings& settings, std::string_view name) {
    bool on = false;
    {
        auto guard = settings.mutex.lock();
        if (!guard) return;  // a poisoned settings lock means no sound feedback
        on = settings.value.sound_feedback;
    }
    if (on) (void)events.emit("cue", "\"" + std::string(name) + "\"");
}

void start_recording(EventSink& events, RecorderState& recorder, SharedSettings& settings) {
    {
        auto guard = recorder.samples_mutex.lock_or_die("samples");
        recorder.samples.clear();
    }
    recorder.recording.store(true);
    wake_level_thread(recorder);
    out_line("[hotkey] ▶ 録音開始");
    (void)emit_recording_changed(events, true);
    emit_cue(events, settings, "start");
}

void stop_recording(HotkeyState& state) {
    state.recorder->recording.store(false);
    (void)emit_recording_changed(*state.events, false);
    emit_cue(*state.events, *state.settings, "stop");
    out_line("[hotkey] ⏹ 録音停止 → 認識へ");

    StoppedRecording job;
    job.recorder = state.recorder;
    {
        auto guard = state.settings->mutex.lock_or_die("settings");
        job.settings = state.settings->value;
    }
    {
        // Taking the samples here ties them to this stop: a start that follows at once clears an
        // empty list instead of this recording.
        auto guard = state.recorder->samples_mutex.lock_or_die("samples");
        job.samples = std::exchange(state.recorder->samples, {});
    }
    job.sample_rate = state.recorder->sample_rate.load();
    job.stream_open = state.recorder->stream_open.load();

    // A worker that cannot be started drops this recording without a report.
    (void)spawn_named("zirv-pipeline", [hooks = state.hooks, job = std::move(job)]() mutable {
        if (hooks.foreground_app) job.app = hooks.foreground_app();
        if (hooks.run_worker) hooks.run_worker(std::move(job));
    });
}

namespace {

void discard(HotkeyState& state) {
    state.recorder->recording.store(false);
    (void)emit_recording_changed(*state.events, false);
    (void)state.events->emit("status", "\"\"");
    emit_cue(*state.events, *state.settings, "cancel");
    out_line("[hotkey] ✕ 録音を破棄（Esc）");
    record_recent_event("hotkey: Escで録音を破棄");
    // The samples leave the shared list here, under its lock, and only their release happens on
    // the `zirv-discard` thread. A discard thread that cleared the flag and the list itself could
    // run after the next start and silently end that new recording. A poisoned lock leaves them
    // in place until the next start clears the list.
    std::vector<float> dropped;
    if (auto guard = state.recorder->samples_mutex.lock()) dropped = std::exchange(state.recorder->samples, {});
    (void)spawn_named("zirv-discard", [dropped = std::move(dropped)]() mutable { std::vector<float>().swap(dropped); });
}

}  // namespace

void on_key_event(HotkeyState& state, const KeyEvent& event) {
    if (event.kind == KeyEventKind::other) return;
    if (event.vk == state.target.vk) {
        if (event.kind == KeyEventKind::press) {
            // Masked before anything else: the sooner the other key follows the press, the surer
            // it comes before a quick release.
            if (!std::exchange(state.target_down, true) && state.mask_modifier && is_modifier_key(state.target.vk))
                state.mask_modifier();
            if (state.hold && !state.active->exchange(true))
                start_recording(*state.events, *state.recorder, *state.settings);
            return;
        }
        if (!std::exchange(state.target_down, false)) return;
        if (state.hold) {
            if (state.active->exchange(false)) stop_recording(state);
            return;
        }
        const bool was = state.active->load();
        state.active->store(!was);
        if (was)
            stop_recording(state);
        else
            start_recording(*state.events, *state.recorder, *state.settings);
        return;
    }
    if (event.vk == kVkEscape && event.kind == KeyEventKind::press && state.active->exchange(false)) discard(state);
}

HotkeyState make_hotkey_state(EventSink& events, std::shared_ptr<SharedSettings> settings,
                              std::shared_ptr<RecorderState> recorder, HotkeyHooks hooks) {
    std::string hotkey;
    bool hold = true;
    {
        auto guard = settings->mutex.lock();
        // A poisoned settings lock ends the hotkey thread before anything listens.
        if (!guard) throw std::runtime_error("settings lock poisoned");
        hotkey = settings->value.hotkey;
        hold = hold_mode(settings->value.mode);
    }
    HotkeyState state;
    state.events = &events;
    state.target = resolve_hotkey(hotkey);
    state.hotkey = std::move(hotkey);
    state.hold = hold;
    state.recorder = std::move(recorder);
    state.settings = std::move(settings);
    state.hooks = std::move(hooks);
    return state;
}

void run_hotkey_listener(EventSink& events, std::shared_ptr<SharedSettings> settings,
                         std::shared_ptr<RecorderState> recorder, const KeySourceOpener& open_source,
                         HotkeyHooks hooks) {
    HotkeyState state = make_hotkey_state(events, std::move(settings), std::move(recorder), std::move(hooks));
    out_line("[hotkey] 監視開始: key=" + state.hotkey + " target=" + state.target.name +
             " mode=" + std::string(mode_label(state.hold)));

    auto source = open_source();
    if (!source) {
        err_line("[hotkey] XInput2 listen error: keyboard: " + source.error() + "（本番の検証は Windows 実機で）");
        return;
    }
    state.mask_modifier = [src = source->get()] { src->mask_modifier(); };
    // The source ends only when the display connection goes; the thread then ends quietly.
    (void)(*source)->run([&state](const KeyEvent& e) { on_key_event(state, e); });
}

}  // namespace zirv
