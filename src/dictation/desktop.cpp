// The worker wired to this desktop: the real recording file, engine, AI service and history, and
// the X11 paste of the injection platform library.
#include "config/settings_file.h"
#include "dictation/dictation.h"
#include "inject/inject.h"

namespace zirv {

DictationDeps desktop_dictation_deps() {
    DictationDeps deps = core_dictation_deps(app_dir());
    deps.unreadable_key_reason = [] { return unreadable_api_key_reason(); };
    deps.end = &program_dictation_end();
    deps.paste = [](std::string_view text, bool restore_clipboard, bool auto_enter) {
        return paste_text(text, restore_clipboard, auto_enter);
    };
    return deps;
}

void run_dictation(DictationJob job) {
    run_dictation(std::move(job), desktop_dictation_deps());
}

}  // namespace zirv
