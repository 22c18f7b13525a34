#include "app/run.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/fatal.h"
#include "app/plugins.h"
#include "app/private_folders.h"
#include "app/setup.h"
#include "app/window_events.h"
#include "config/settings_file.h"
#include "dictation/dictation.h"
#include "engine/process.h"
#include "inject/inject.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/gtk/run.h"
#include "shell/single_instance.h"
#include "update/service.h"
#include "update/updater.h"
#include "util/console.h"

namespace zirv {

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

namespace {

// The end of the program waits this long at most for a dictation that has begun its paste to
// write its history row: room for a paste that first waits on an earlier one's reading and for the
// database's own wait on a busy file, while a quit or a logout is not held up for long.
constexpr std::chrono::milliseconds kEndDictationWait{8000};
// And this long at most for the pastes to finish and the clipboard to go to a clipboard manager.
constexpr unsigned kEndPastesMs = 3000;

// Runs once the event loop has ended (the tray's quit, a termination signal, the last window
// closed without a tray, a restart): a dictation that is pasting finishes its paste and its
// history row, one that is still being recognised is dropped with its engine run, and what the
// paste has put up comes down the way the user left it.
void end_program() {
    DictationEnd& dictations = program_dictation_end();
    const bool idle = dictations.end(std::chrono::milliseconds(0));
    end_started_processes();
    if (!idle) {
        out_line("[exit] 挿入中の音声入力の完了を待っています");
        if (!dictations.end(kEndDictationWait))
            err_line("[exit] 音声入力が " + std::to_string(kEndDictationWait.count() / 1000) +
                     " 秒以内に終わらないため、待たずに終了します");
    }
    end_pastes(kEndPastesMs);
}

std::string current_folder() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

}  // namespace

int run() {
    std::vector<std::string> args = process_arguments();

    // A process started to replace this program (after an update) first lets the old one go, so
    // that it never takes the old one for a running instance.
    update::wait_for_replaced_process();

    auto recorder = std::make_shared<RecorderState>();

    shell::Builder builder;

    // Filled once this process knows whether it stays (below).
    auto settings = std::make_shared<SharedSettings>();
    builder.manage(std::make_shared<AppState>(AppState{settings, recorder}));

    // The single-instance guard's handler is attached in setup, where the application handle is
    // known; launches that arrive before then wait for it.
    std::shared_ptr<shell::SingleInstance> guard;
    builder.invoke_handler = dispatch_command;
    builder.setup = [&guard](shell::AppHandle& app) -> Status {
        if (guard) {
            shell::AppHandle* handle = &app;
            guard->on_second_launch([handle](shell::SecondLaunch launch) {
                handle->run_on_main([handle, launch = std::move(launch)] {
                    on_second_instance(*handle, launch.args, launch.cwd, launch.startup_id);
                });
            });
        }
        return setup_app(app);
    };
    builder.on_window_event = on_window_event;

    auto context = shell::create_app_context_on_thread(shell::embedded_assets());
    if (!context) {
        if (context.error() == "unable to create thread with 8MiB stack") fatal_error(context.error());
        err_line("the generated application context failed during its creation: " + context.error());
        return kFatalExitCode;
    }

    // The update component takes its settings from the configuration's updater section; one it
    // cannot use stops start-up here rather than failing every update check later.
    auto updater = update::set_up_updater(context->config.updater.endpoints, context->config.updater.pubkey);
    if (!updater) fatal_error(updater.error());
    builder.plugin_commands = plugin_commands(std::make_shared<update::UpdaterService>(std::move(*updater)));

    auto instance = shell::SingleInstance::acquire(context->config.identifier, app_dir(), args, current_folder());
    if (!instance) fatal_error("error while running the application: " + instance.error());
    if ((*instance)->role() == shell::SingleInstance::Role::Secondary) {
        // Handed over: this launch reads the settings as every start does (their console lines)
        // and uses nothing from them; it changes nothing on disk and never waits on the keyring.
        (void)load_settings_without_key();
        return 0;
    }
    guard = std::move(*instance);

    // Only the instance that stays looks after the folders, and before anything is read from them:
    // nothing another user put or may change there is used.
    std::optional<std::filesystem::path> install_root;
    if (auto layout = update::running_layout()) install_root = layout->root;
    if (Status secured = secure_private_folders(app_dir(), install_root); !secured) fatal_error(secured.error());

    // No other thread uses the settings yet.
    settings->value = load_settings_without_key();
    settings->value.ai.api_key = read_loaded_api_key();

    auto code = shell::run_application(std::move(*context), std::move(builder), args);
    if (!code) {
        const std::string& text = code.error();
        if (text.rfind("Failed to setup app: ", 0) == 0) fatal_error(text);
        fatal_error("error while running the application: " + text);
    }
    end_program();
    // The worker threads never end: end here, before static destructors could run under threads
    // that still use what they destroy. The guard goes first so that its socket does not outlive
    // the process.
    guard.reset();
    std::_Exit(*code);
}

}  // namespace zirv
