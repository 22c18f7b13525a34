#include "dictation/dictation.h"

#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/cleanup.h"
#include "config/recent_events.h"
#include "engine/recording_file.h"
#include "engine/run.h"
#include "history/history.h"
#include "json/writer.h"
#include "util/console.h"
#include "util/text.h"

namespace zirv {
namespace {

// Every worker writes the same recording file: one at a time writes it and runs the engine on
// it, so no engine ever reads a later run's audio. A plain mutex: it guards no data that a
// failed holder could leave half-changed (the next run rewrites the whole file).
std::mutex& engine_mutex() {
    static std::mutex m;
    return m;
}

class Reporter {
public:
    explicit Reporter(EventSink* sink) : sink_(sink) {}

    // A failure to send changes nothing.
    void send(std::string_view event, std::string payload_json) const {
        if (sink_) (void)sink_->emit(event, std::move(payload_json));
    }
    void text(std::string_view event, std::string_view value) const {
        send(event, json::to_compact(nlohmann::json(std::string(value))));
    }
    void status(std::string_view value) const { text("status", value); }

private:
    EventSink* sink_;
};

std::string joined(std::string_view a, std::string_view b) {
    std::string out(a);
    out += b;
    return out;
}

template <class F, class... Args>
auto call_step(const F& step, std::string_view name, Args&&... args) -> decltype(step(std::forward<Args>(args)...)) {
    if (!step) return err(joined("処理が設定されていません: ", name));
    return step(std::forward<Args>(args)...);
}

}  // namespace

DictationEnd::Turn& DictationEnd::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        release();
        end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
}

void DictationEnd::Turn::release() {
    if (!end_) return;
    {
        std::lock_guard lock(end_->mutex_);
        --end_->turns_;
    }
    end_->idle_.notify_all();
    end_ = nullptr;
}

DictationEnd::Turn DictationEnd::paste_turn() {
    std::lock_guard lock(mutex_);
    if (ending_) return Turn();
    ++turns_;
    return Turn(this);
}

bool DictationEnd::end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ending_ = true;
    return idle_.wait_for(lock, limit, [this] { return turns_ == 0; });
}

bool DictationEnd::ended() const {
    std::lock_guard lock(mutex_);
    return ending_;
}

DictationEnd& program_dictation_end() {
    // Never destroyed: workers may still hold a turn while the process exits.
    static auto* end = new DictationEnd;
    return *end;
}

std::string apply_replacements(std::string_view text, const std::vector<Replacement>& rules) {
    std::string current(text);
    for (const auto& rule : rules) {
        if (!rule.enabled || rule.from.empty()) continue;
        std::string next;
        next.reserve(current.size());
        size_t at = 0;
        for (size_t hit = current.find(rule.from); hit != std::string::npos; hit = current.find(rule.from, at)) {
            next.append(current, at, hit - at);
            next += rule.to;
            at = hit + rule.from.size();
        }
        if (at == 0) continue;  // no match: keep the text as it is
        next.append(current, at, std::string::npos);
        current = std::move(next);
    }
    return current;
}

DictationDeps core_dictation_deps(const std::filesystem::path& app_folder) {
    DictationDeps deps;
    deps.write_wav = [app_folder](const std::vector<float>& samples) { return write_recording_wav(app_folder, samples); };
    deps.resolve_engine = [app_folder](std::string_view model) { return resolve_engine(app_folder, model); };
    deps.run_engine = [](const EnginePaths& paths, const std::filesystem::path& recording, std::string_view language,
                         std::string_view dictionary) { return run_engine(paths, recording, language, dictionary); };
    deps.cleanup = [](std::string_view text, const AiSettings& ai) { return block_on_cleanup(text, ai); };
    deps.insert_history = [](std::string_view text, std::string_view app) { return insert_history(text, app); };
    return deps;
}

void run_dictation(DictationJob job, const DictationDeps& deps) {
    const Reporter report(job.events);
    const Settings& settings = job.settings;

    // Too short: below a seventh of a second at the capture rate. Without a stream that is what
    // every recording gets, and the press was not at fault: a second line says why. A recording
    // whose stream was lost near its end still has its audio and goes on.
    if (job.samples.size() < job.sample_rate / 7) {
        out_line("[hotkey] （短すぎ/無音のためスキップ）");
        if (!job.stream_open) err_line(kNoMicrophoneLine);
        report.status("");
        return;
    }

    std::string recognised;
    {
        const std::vector<float> samples_16k = resample_to_16k(job.samples, job.sample_rate);
        job.samples = {};
        std::lock_guard engine_lock(engine_mutex());

        auto wav = call_step(deps.write_wav, "write_wav", samples_16k);
        if (!wav) {
            err_line(joined("[audio] WAV書き出し失敗: ", wav.error()));
            report.status("");
            return;
        }
        out_line(joined("[audio] wav=", wav->string()));
        report.status(kStatusRecognising);

        auto paths = call_step(deps.resolve_engine, "resolve_engine", std::string_view(settings.model));
        if (!paths) {
            err_line(joined("[transcribe] エラー: ", paths.error()));
            report.status(joined("認識エラー: ", paths.error()));
            return;
        }
        std::future<std::string> app;
        if (job.find_app) {
            try {
                app = std::async(std::launch::async, job.find_app);
            } catch (const std::system_error&) {
                // No thread to spare: asked after the engine instead.
            }
        }
        auto text = call_step(deps.run_engine, "run_engine", *paths, *wav, std::string_view(settings.language),
                              std::string_view(settings.dictionary));
        if (app.valid())
            job.app = app.get();
        else if (job.find_app)
            job.app = job.find_app();
        if (!text) {
            err_line(joined("[transcribe] エラー: ", text.error()));
            report.status(joined("認識エラー: ", text.error()));
            return;
        }
        recognised = std::move(*text);
    }

    if (recognised.empty()) {
        out_line("[transcribe] （認識結果が空）");
        report.status("");
        return;
    }
    out_line("[transcribe] 「" + recognised + "」");

    const std::string rule_text = apply_replacements(recognised, settings.replacements);
    report.text("transcription", rule_text);

    std::string paste = rule_text;
    std::string ai_error;
    bool ai_failed = false;
    const AiSettings& ai = settings.ai;
    if (ai.enabled && !is_blank(ai.api_key)) {
        report.status(kStatusAiCleaning);
        out_line("[ai] 整形を依頼: provider=" + ai.provider + " preset=" + ai.active_preset);
        auto cleaned = call_step(deps.cleanup, "cleanup", std::string_view(rule_text), ai);
        if (cleaned) {
            out_line("[ai] 整形しました（" + std::to_string(count_code_points(rule_text)) + "文字 → " +
                     std::to_string(count_code_points(*cleaned)) + "文字）");
            paste = std::move(*cleaned);
        } else {
            ai_failed = true;
            ai_error = cleaned.error();
            err_line(joined("[ai] 整形に失敗（認識テキストをそのまま挿入）: ", ai_error));
            record_recent_event(joined("ai: 整形に失敗 ", ai_error));
            report.text("ai-error", ai_error);
        }
    } else if (ai.enabled && deps.unreadable_key_reason) {
        // Clean-up is on and a key is stored, but the key store cannot give it now: the text goes
        // in as recognised, and the console says why.
        if (const std::string reason = deps.unreadable_key_reason(); !reason.empty())
            err_line("[ai] 整形を省略（認識テキストをそのまま挿入）: " + unreadable_key_message(reason));
    }

    // The paste and the row go together: once the program's end has begun, a dictation that has
    // not begun its paste is dropped (text arriving after the user quit would surprise more than
    // a lost dictation), and one that has is waited for until its row is written.
    DictationEnd::Turn turn;
    if (deps.end) {
        turn = deps.end->paste_turn();
        if (!turn) {
            err_line(kEndingDropLine);
            report.status("");
            return;
        }
    }
    auto pasted = call_step(deps.paste, "paste", std::string_view(paste), settings.restore_clipboard, settings.auto_enter);
    if (!pasted) {
        err_line(joined("[inject] 挿入失敗: ", pasted.error()));
        record_recent_event("inject: 挿入失敗 app=" + job.app + " err=" + pasted.error());
        report.status(joined("挿入失敗: ", pasted.error()));
    } else if (ai_failed) {
        report.status(joined("AI整形に失敗（そのまま入力しました）: ", ai_error));
    } else {
        report.status("");
    }

    auto stored = call_step(deps.insert_history, "insert_history", std::string_view(paste), std::string_view(job.app));
    if (!stored) {
        err_line(joined("[history] 記録失敗: ", stored.error()));
    } else {
        report.send("history-changed", "null");
    }
}

}  // namespace zirv
