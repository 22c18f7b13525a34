#include "app/plugins.h"

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/window_events.h"
#include "json/args.h"
#include "json/record.h"

namespace zirv {
namespace {

void answer(shell::Invoke& call, const Result<std::string>& reply) {
    if (reply) call.responder.resolve(*reply);
    else call.responder.reject_text(reply.error());
}

// Runs `body` as a task with the call moved into it; a task that gets no thread is answered.
template <class Body>
void as_task(shell::AppHandle& app, shell::Invoke& call, Body body) {
    auto moved = std::make_shared<shell::Invoke>(std::move(call));
    if (Status s = app.try_spawn_task([moved, body = std::move(body)] { body(*moved); }); !s)
        moved->responder.reject_text(task_refused_text(s.error()));
}

}  // namespace

std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i] != kAutostartArg) kept.push_back(args[i]);
    return kept;
}

std::map<std::string, shell::PluginCommand> plugin_commands(std::shared_ptr<update::UpdaterService> service) {
    std::map<std::string, shell::PluginCommand> commands;
    commands["plugin:updater|check"] = [service](shell::AppHandle& app, shell::Invoke& call) {
        as_task(app, call, [service](shell::Invoke& c) { answer(c, service->check()); });
    };
    commands["plugin:updater|download_and_install"] = [service](shell::AppHandle& app, shell::Invoke& call) {
        // The page also sends its progress callback (onEvent); the install reports no progress.
        as_task(app, call, [service](shell::Invoke& c) {
            auto args = json::parse_arguments(c.args_json);
            auto rid = json::from_argument<int64_t>("download_and_install", "rid", args);
            if (!rid) return c.responder.reject_text(rid.error());
            answer(c, service->download_and_install(*rid));
        });
    };
    // Granted to the page but never called by it: downloads and installs go together.
    for (const char* name : {"download", "install"}) {
        commands[std::string("plugin:updater|") + name] = [](shell::AppHandle&, shell::Invoke& call) {
            call.responder.reject_text("this updater command is not supported; use download_and_install");
        };
    }
    commands["plugin:process|restart"] = [service](shell::AppHandle& app, shell::Invoke& call) {
        // The new process waits for this one to end before it claims the single instance.
        Status started = update::start_replacement(service->restart_program(), restart_arguments(app.args()));
        if (!started) return call.responder.reject_text(started.error());
        call.responder.resolve("null");
        app.exit(0);
    };
    return commands;
}

}  // namespace zirv
