// The dictation worker: one finished recording in, pasted text and a history row out, with every
// stage reported to the page as events. One worker runs per stop, on its own "zirv-pipeline"
// thread, and works only from what its job carries: the recording's own samples (taken out of
// the shared list at the stop, so a quick second recording never splits or steals them) and a
// snapshot of the settings (so a change made meanwhile does not affect it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "engine/locator.h"
#include "util/events.h"
#include "util/result.h"

namespace zirv {

// Texts of the "status" event.
inline constexpr std::string_view kStatusRecognising = "認識中…";
inline constexpr std::string_view kStatusAiCleaning = "AI整形中…";
// The console line (stderr) that follows the skip line of a recording made while no microphone
// stream ran.
inline constexpr const char* kNoMicrophoneLine = "[audio] （マイクが使えないためスキップ）";
// The console line (stderr) of a dictation recognised after the program's end began: it is
// neither pasted nor stored.
inline constexpr const char* kEndingDropLine = "[exit] 終了中のため、この音声入力は挿入も記録もしません";

// The input of one worker, built at the stop and moved into the worker's thread.
struct DictationJob {
    // Where events go (every window); null sends none. Must outlive the worker: the
    // application's sink lives as long as the process.
    EventSink* events = nullptr;
    // A full copy of the settings, taken under the settings lock at the stop.
    Settings settings;
    // The foreground application's name for the history row; may be empty. Replaced by what
    // `find_app` answers when that is set.
    std::string app;
    // When set, names the foreground application in place of `app`, asked while the engine runs
    // so that the engine starts without waiting on the display server.
    std::function<std::string()> find_app;
    // The recording: mono samples at `sample_rate` Hz, moved out of the recorder at the stop.
    std::vector<float> samples;
    uint32_t sample_rate = 16000;
    // Whether the microphone stream ran at the stop. A recording too short to use is then put
    // down to the missing microphone, not to the user's short press.
    bool stream_open = true;
};

// The program's end as the workers see it. A worker takes a turn before its paste and keeps it
// until its history row is written (or has failed); once the end has begun no turn is given, so a
// dictation that is still being recognised or tidied then pastes nothing and leaves no row, while
// one that has begun its paste is waited for. Safe from any thread.
class DictationEnd {
public:
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }
        explicit operator bool() const { return end_ != nullptr; }

    private:
        friend class DictationEnd;
        explicit Turn(DictationEnd* end) : end_(end) {}
        void release();
        DictationEnd* end_ = nullptr;
    };

    // A turn for one paste and its row; an empty one once the end has begun.
    Turn paste_turn();
    // Begins the end, then waits at most `limit` until every turn given before it is over. True
    // when none is left.
    bool end(std::chrono::milliseconds limit);
    bool ended() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int turns_ = 0;
    bool ending_ = false;
};

// The program's own: the desktop workers answer to it, and the program's end ends it.
DictationEnd& program_dictation_end();

// The steps of a run that touch the outside world. Tests and the benchmark replace them; the
// defaults are the real ones.
struct DictationDeps {
    // Writes the 16 kHz samples as the recording file; its path or an error text.
    std::function<Result<std::filesystem::path>(const std::vector<float>& samples_16k)> write_wav;
    // The engine and model file for a model name, or an error text.
    std::function<Result<EnginePaths>(std::string_view model)> resolve_engine;
    // Runs the engine: the cleaned transcript (possibly empty) or an error text (already in the
    // recent-events log).
    std::function<Result<std::string>(const EnginePaths& paths, const std::filesystem::path& recording,
                                      std::string_view language, std::string_view dictionary)>
        run_engine;
    // The AI clean-up, blocking this thread: the tidied text or an error text.
    std::function<Result<std::string>(std::string_view text, const AiSettings& ai)> cleanup;
    // Why the stored API key cannot be read now (the key store's reason), or empty; asked only
    // when the clean-up is on and the settings carry no key. Unset: no such reason.
    std::function<std::string()> unreadable_key_reason;
    // Pastes into the foreground window.
    std::function<Status(std::string_view text, bool restore_clipboard, bool auto_enter)> paste;
    // Adds the history row.
    std::function<Status(std::string_view text, std::string_view app)> insert_history;
    // The end the run answers to (the program's on the desktop); null: none.
    DictationEnd* end = nullptr;
};

// The real steps, with everything but the paste from the core: the recording file and the engine
// under the application folder `app_folder`, the process-wide history connection, cleanup_text.
// `paste` is left empty here; a run with an empty step treats it as failed with an error text.
DictationDeps core_dictation_deps(const std::filesystem::path& app_folder);

// The real steps on this desktop (app_dir(), the desktop paste). Defined by the platform library
// zirv_dictation_linux.
DictationDeps desktop_dictation_deps();

// One whole run. Reports only through events, console lines and the recent-events log. Writing
// the recording file and running the engine happen under one process-wide lock, so no engine
// ever reads another run's recording; the AI step, the paste and the history row run outside it.
// With `deps.end` set, the paste and the row run under a turn of that end (see DictationEnd).
void run_dictation(DictationJob job, const DictationDeps& deps);

// The body of a "zirv-pipeline" thread: run_dictation with desktop_dictation_deps(). Defined by
// the platform library zirv_dictation_linux.
void run_dictation(DictationJob job);

// Applies the enabled rules with a non-empty `from` in list order; each replaces every
// non-overlapping byte-exact occurrence, scanning left to right, and never rescans its own
// output. Later rules see the result of earlier ones.
std::string apply_replacements(std::string_view text, const std::vector<Replacement>& rules);

}  // namespace zirv
