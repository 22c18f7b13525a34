// The handler of the page's own commands: 20 named commands, each with its arguments decoded in
// a fixed order, run inline on the event-loop thread or as a task, and answered with compact JSON
// or one error text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/framework.h"
#include "util/result.h"

namespace zirv {

enum class CommandRuns { inline_body, task };

// Decodes the arguments (framework-supplied ones first, then the page's keys in their order) and
// runs the body. Success: the reply as compact JSON text. Failure: one error text. The arguments
// come from json::parse_arguments, which keeps a key given twice; json::from_argument takes its
// last value, json::from_argument_as_sent lets the record refuse it.
using CommandBody = Result<std::string> (*)(shell::AppHandle& app, std::string_view command,
                                             const nlohmann::ordered_json& args);

struct CommandSpec {
    std::string_view name;
    CommandRuns runs;
    CommandBody body;
};

inline constexpr size_t kShortestCommandName = 7;
inline constexpr size_t kLongestCommandName = 18;

// Every command, in the order of their areas.
std::span<const CommandSpec> command_table();

// The command named exactly `name` (byte for byte), or nullptr.
const CommandSpec* find_command(std::string_view name);

// Runs one command's body on the calling thread and answers the call.
void run_command(const CommandSpec& command, shell::AppHandle& app, shell::Invoke& call);

// The answer to a task command when no thread can be had for its task: "処理を開始できません: "
// followed by the system's error. The program goes on; the page shows the text like any other.
std::string task_refused_text(std::string_view system_error);

// The framework's command hook. False for a name that is no command (the framework then answers
// "Command {} not found"); true when the call was answered (inline) or handed to a task.
bool dispatch_command(shell::AppHandle& app, shell::Invoke& call);

}  // namespace zirv
