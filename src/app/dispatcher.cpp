#include "app/dispatcher.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "account/account.h"
#include "ai/cleanup.h"
#include "app/app_state.h"
#include "config/settings_commands.h"
#include "config/settings_file.h"
#include "config/settings_json.h"
#include "diagnostics/diagnostics.h"
#include "download/downloader.h"
#include "engine/locator.h"
#include "history/history.h"
#include "json/args.h"
#include "json/record.h"
#include "json/writer.h"
#include "launch/open_url.h"
#include "report/report.h"
#include "shell/app_config.h"
#include "util/version.h"

namespace zirv {
namespace {

// Arguments as json::parse_arguments gives them: a key may occur more than once. Arguments take
// the last occurrence of a key, as a plain parse would; only the bug report refuses a repeat.
using Json = nlohmann::ordered_json;

// A text as a JSON string; bytes that are not UTF-8 (a path from the file system) are replaced
// rather than making the reply fail.
std::string json_string(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> null_reply(const Status& s) {
    if (!s) return err(s.error());
    return std::string("null");
}

Result<std::string> text_reply(const Result<std::string>& r) {
    if (!r) return err(r.error());
    return json_string(*r);
}

// The framework-supplied `state`: the managed AppState. The page cannot provide it.
Result<std::shared_ptr<AppState>> state_arg(shell::AppHandle& app, std::string_view command) {
    auto state = app.state<AppState>();
    if (!state) return err("state not managed for field `state` on command `" + std::string(command) + "`");
    return state;
}

template <class T>
Result<T> arg(std::string_view command, std::string_view key, const Json& args) {
    return json::from_argument<T>(command, key, args);
}

Settings settings_copy(SharedSettings& shared) {
    auto guard = shared.mutex.lock_or_die("settings");
    return shared.value;
}

// ---- bodies ---------------------------------------------------------------------------------

Result<std::string> cmd_get_settings(shell::AppHandle& app, std::string_view command, const Json&) {
    auto state = state_arg(app, command);
    if (!state) return err(state.error());
    return settings_json(get_settings(*(*state)->settings));
}

Result<std::string> cmd_update_settings(shell::AppHandle& app, std::string_view command, const Json& args) {
    auto state = state_arg(app, command);
    if (!state) return err(state.error());
    auto next = settings_from_json(command, "settings", args);
    if (!next) return err(next.error());
    // Decoding gives a missing key its default; only here can it be told from a key sent empty. A
    // key given twice counts with its last occurrence at each level, the one decoding takes.
    const Json* settings = json::argument_value(args, "settings");
    const Json* ai = settings ? json::argument_value(*settings, "ai") : nullptr;
    const bool key_given = ai && json::argument_value(*ai, "api_key");
    return null_reply(update_settings(*(*state)->settings, app.events(), std::move(*next), key_given));
}

Result<std::string> cmd_history_list(shell::AppHandle&, std::string_view command, const Json& args) {
    auto query = arg<std::string>(command, "query", args);
    if (!query) return err(query.error());
    // The one optional argument: missing and null both mean "no limit given".
    std::optional<int64_t> limit;
    if (const Json* given = json::argument_value(args, "limit")) {
        auto l = json::from_value<std::optional<int64_t>>(*given);
        if (!l) return err(json::invalid_args_text("limit", command, l.error()));
        limit = *l;
    }
    auto rows = history_list(*query, limit);
    if (!rows) return err(rows.error());
    return history_entries_json(*rows);
}

Result<std::string> cmd_history_delete(shell::AppHandle&, std::string_view command, const Json& args) {
    auto id = arg<int64_t>(command, "id", args);
    if (!id) return err(id.error());
    return null_reply(history_delete(*id));
}

Result<std::string> cmd_history_clear(shell::AppHandle&, std::string_view, const Json&) {
    return null_reply(history_clear());
}

Result<std::string> cmd_history_export_csv(shell::AppHandle&, std::string_view command, const Json& args) {
    auto query = arg<std::string>(command, "query", args);
    if (!query) return err(query.error());
    auto stamp = arg<std::string>(command, "stamp", args);
    if (!stamp) return err(stamp.error());
    return text_reply(history_export_csv(*query, *stamp));
}

Result<std::string> cmd_get_diagnostics(shell::AppHandle& app, std::string_view command, const Json&) {
    auto state = state_arg(app, command);
    if (!state) return err(state.error());
    return get_diagnostics(*(*state)->settings, *(*state)->recorder);
}

Result<std::string> cmd_app_version(shell::AppHandle&, std::string_view, const Json&) {
    return json_string(app_version());
}

// Whether closing the main window only hides it: the home tab says which, and asks again whenever
// the window comes back, since a tray may have come or gone meanwhile.
Result<std::string> cmd_tray_host_present(shell::AppHandle& app, std::string_view, const Json&) {
    return std::string(app.tray_host_present() ? "true" : "false");
}

Result<std::string> cmd_open_url(shell::AppHandle&, std::string_view command, const Json& args) {
    auto url = arg<std::string>(command, "url", args);
    if (!url) return err(url.error());
    return null_reply(open_url(*url));
}

Result<std::string> cmd_setup_status(shell::AppHandle& app, std::string_view command, const Json&) {
    auto state = state_arg(app, command);
    if (!state) return err(state.error());
    std::string model = settings_copy(*(*state)->settings).model;
    // Beside the status, which engine builds this program can install: a build without a pinned
    // archive digest is not offered by the page.
    auto reply = nlohmann::ordered_json::parse(setup_status_json(setup_status(model)));
    reply["engine_downloads"] = {{"cpu", engine_download_offered(false)}, {"gpu", engine_download_offered(true)}};
    return json::to_compact(reply);
}

Result<std::string> cmd_model_catalog(shell::AppHandle&, std::string_view, const Json&) {
    return model_catalog_json(model_catalog());
}

Result<std::string> cmd_ai_test(shell::AppHandle& app, std::string_view command, const Json&) {
    auto state = state_arg(app, command);
    if (!state) return err(state.error());
    AiSettings ai = settings_copy(*(*state)->settings).ai;
    return text_reply(ai_test(std::move(ai), unreadable_api_key_reason()));
}

Result<std::string> cmd_account_login(shell::AppHandle&, std::string_view command, const Json& args) {
    auto email = arg<std::string>(command, "email", args);
    if (!email) return err(email.error());
    auto password = arg<std::string>(command, "password", args);
    if (!password) return err(password.error());
    return account_login(*email, *password);
}

Result<std::string> cmd_account_logout(shell::AppHandle&, std::string_view, const Json&) {
    account_logout();
    return std::string("null");
}

Result<std::string> cmd_get_account(shell::AppHandle&, std::string_view, const Json&) {
    return get_account();
}

Result<std::string> cmd_open_account_page(shell::AppHandle&, std::string_view command, const Json& args) {
    auto path = arg<std::string>(command, "path", args);
    if (!path) return err(path.error());
    return null_reply(open_account_page(*path));
}

Result<std::string> cmd_submit_report(shell::AppHandle& app, std::string_view command, const Json& args) {
    auto state = state_arg(app, command);
    if (!state) return err(state.error());
    // A key given twice inside the report is an error of the argument, not a choice of one value.
    auto report = json::from_argument_as_sent<Report>(command, "report", args);
    if (!report) return err(report.error());
    auto stamp = arg<std::string>(command, "stamp", args);
    if (!stamp) return err(stamp.error());
    auto created_at = arg<std::string>(command, "createdAt", args);
    if (!created_at) return err(created_at.error());
    return text_reply(submit_report(*(*state)->settings, *(*state)->recorder, *report, *stamp, *created_at));
}

Result<std::string> cmd_download_engine(shell::AppHandle& app, std::string_view command, const Json& args) {
    auto gpu = arg<bool>(command, "gpu", args);
    if (!gpu) return err(gpu.error());
    return null_reply(download_engine(*gpu, &app.events()));
}

Result<std::string> cmd_download_model(shell::AppHandle& app, std::string_view command, const Json& args) {
    auto state = state_arg(app, command);
    if (!state) return err(state.error());
    auto model = arg<std::string>(command, "model", args);
    if (!model) return err(model.error());
    return null_reply(download_model(*model, *(*state)->settings, &app.events()));
}

constexpr CommandRuns kInline = CommandRuns::inline_body;
constexpr CommandRuns kTask = CommandRuns::task;

constexpr std::array<CommandSpec, 20> kCommands{{
    {"get_settings", kInline, cmd_get_settings},
    {"update_settings", kInline, cmd_update_settings},
    {"history_list", kInline, cmd_history_list},
    {"history_delete", kInline, cmd_history_delete},
    {"history_clear", kInline, cmd_history_clear},
    {"history_export_csv", kInline, cmd_history_export_csv},
    {"get_diagnostics", kInline, cmd_get_diagnostics},
    {"app_version", kInline, cmd_app_version},
    {"tray_host_present", kInline, cmd_tray_host_present},
    {"open_url", kInline, cmd_open_url},
    {"setup_status", kInline, cmd_setup_status},
    {"model_catalog", kInline, cmd_model_catalog},
    {"ai_test", kTask, cmd_ai_test},
    {"account_login", kTask, cmd_account_login},
    {"account_logout", kInline, cmd_account_logout},
    {"get_account", kInline, cmd_get_account},
    {"open_account_page", kTask, cmd_open_account_page},
    {"submit_report", kTask, cmd_submit_report},
    {"download_engine", kTask, cmd_download_engine},
    {"download_model", kTask, cmd_download_model},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

std::string task_refused_text(std::string_view system_error) {
    return "処理を開始できません: " + std::string(system_error);
}

const CommandSpec* find_command(std::string_view name) {
    // Cheap refusal first: no command name is shorter or longer than these.
    if (name.size() < kShortestCommandName || name.size() > kLongestCommandName) return nullptr;
    for (const auto& command : kCommands)
        if (command.name.size() == name.size() && command.name == name) return &command;
    return nullptr;
}

void run_command(const CommandSpec& command, shell::AppHandle& app, shell::Invoke& call) {
    Result<std::string> reply = command.body(app, command.name, json::parse_arguments(call.args_json));
    if (reply) call.responder.resolve(std::move(*reply));
    else call.responder.reject_text(reply.error());
}

bool dispatch_command(shell::AppHandle& app, shell::Invoke& call) {
    const CommandSpec* command = find_command(call.command);
    if (!command) return false;
    if (command->runs == CommandRuns::inline_body) {
        run_command(*command, app, call);
        return true;
    }
    // The whole call moves into the task, arguments undecoded; nothing waits for it.
    auto moved = std::make_shared<shell::Invoke>(std::move(call));
    shell::AppHandle* handle = &app;
    if (Status s = handle->try_spawn_task([command, handle, moved] { run_command(*command, *handle, *moved); }); !s)
        moved->responder.reject_text(task_refused_text(s.error()));
    return true;
}

}  // namespace zirv
