// The user's settings: the records, their defaults, the built-in AI presets, the prompt choice,
// deep copies and the JSON forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace zirv {

struct AiPreset {
    std::string id;
    std::string name;    // label the page shows
    std::string prompt;  // instruction placed into the AI system prompt
    bool operator==(const AiPreset&) const = default;
};

struct Replacement {
    std::string from;
    std::string to;
    bool enabled = true;
    bool operator==(const Replacement&) const = default;
};

// The four built-in presets in order: "tidy", "organize", "rewrite", "custom". A fresh list on
// every call.
std::vector<AiPreset> builtin_presets();

struct AiSettings {
    bool enabled = false;
    std::string provider = "openai";
    std::string base_url;  // empty: the provider's default
    std::string model;     // empty: the provider's default
    std::vector<AiPreset> presets = builtin_presets();
    std::string active_preset = "tidy";
    std::string system_prompt;  // used when active_preset is "custom"
    std::string api_key;        // plain in memory; protected only inside settings.json
    bool operator==(const AiSettings&) const = default;
};

struct Settings {
    std::string hotkey = "AltRight";
    std::string mode = "hold";
    std::string language = "ja";
    std::string model = "small";
    std::string dictionary;
    bool launch_at_login = false;
    std::string theme = "system";
    std::string ui_language = "ja";
    bool sound_feedback = true;
    bool auto_enter = false;
    bool restore_clipboard = true;
    AiSettings ai;
    std::vector<Replacement> replacements;
    bool operator==(const Settings&) const = default;
};

Settings default_settings();
AiSettings default_ai_settings();

// The instruction for the AI system prompt: system_prompt when active_preset is exactly "custom";
// else the built-in prompt with that id; else the "tidy" prompt. The record's own presets list is
// never consulted.
std::string active_preset_prompt(const AiSettings& ai);

// Deep copies (the records are plain values; these name the intent at the call sites).
Settings clone_settings(const Settings& s);
AiSettings clone_ai_settings(const AiSettings& ai);

// ---- JSON forms (config/settings_json.cpp) ----

// The record as a JSON value, keys in declared order (the settings file writes its pretty form
// after protecting api_key).
nlohmann::ordered_json settings_value(const Settings& s);

// Compact JSON text of the whole record (reply of get_settings, payload of "settings-changed").
std::string settings_json(const Settings& s);

// Decodes the text of settings.json (one leading U+FEFF already removed by the caller). Errors
// end in " at line {} column {}".
Result<Settings> settings_from_text(std::string_view text);

// Decodes the argument `key` of the command `command` from the arguments object; errors are
// "invalid args `{key}` for command `{command}`: {reason}". The value reaches decoding with each
// key once: a key the page gave twice takes its last value (json::from_argument).
Result<Settings> settings_from_json(std::string_view command, std::string_view key,
                                    const nlohmann::ordered_json& args);

}  // namespace zirv
