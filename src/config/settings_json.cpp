/*
 * Maps the settings records to and from JSON through one field table per record. Each json_record
 * overload is picked by its Tag type and hands the table to the generic json layer, which the
 * functions at the end call for the whole Settings record. The nested types meet through their
 * tables: Settings holds AiSettings and the replacement rules, and AiSettings holds the presets. A
 * key is spelled once, here, so changing a string changes both what is written and what is read.
 */
#include "config/settings_json.h"

#include "json/args.h"
#include "json/writer.h"

namespace zirv {

const json::RecordTable<Settings>& json_record(json::Tag<Settings>) {
    // Built on the first call and shared from then on; initialisation of a local static is
    // thread-safe, and callers get a reference that stays valid between calls. The order of the
    // entries is the key order of the settings file.
    static const json::RecordTable<Settings> table{
        "struct Settings",
        default_settings,
        {
            json::field("hotkey", &Settings::hotkey),
            json::field("mode", &Settings::mode),
            json::field("language", &Settings::language),
            json::field("model", &Settings::model),
            json::field("dictionary", &Settings::dictionary),
            json::field("launch_at_login", &Settings::launch_at_login),
            json::field("theme", &Settings::theme),
            json::field("ui_language", &Settings::ui_language),
            json::field("sound_feedback", &Settings::sound_feedback),
            json::field("auto_enter", &Settings::auto_enter),
            json::field("restore_clipboard", &Settings::restore_clipboard),
            json::field("ai", &Settings::ai),
            json::field("replacements", &Settings::replacements),
        }};
    return table;
}

const json::RecordTable<AiSettings>& json_record(json::Tag<AiSettings>) {
    static const json::RecordTable<AiSettings> table{
        "struct AiSettings",
        default_ai_settings,
        {
            json::field("enabled", &AiSettings::enabled),
            json::field("provider", &AiSettings::provider),
            json::field("base_url", &AiSettings::base_url),
            json::field("model", &AiSettings::model),
            json::field("presets", &AiSettings::presets),
            json::field("active_preset", &AiSettings::active_preset),
            json::field("system_prompt", &AiSettings::system_prompt),
            json::field("api_key", &AiSettings::api_key),
        }};
    return table;
}

const json::RecordTable<AiPreset>& json_record(json::Tag<AiPreset>) {
    // Unlike the other tables, this one lists its members with required_field, so a preset is
    // declared with no optional part.
    static const json::RecordTable<AiPreset> table{
        "struct AiPreset",
        [] { return AiPreset{}; },
        {
            json::required_field("id", &AiPreset::id),
            json::required_field("name", &AiPreset::name),
            json::required_field("prompt", &AiPreset::prompt),
        }};
    return table;
}

const json::RecordTable<Replacement>& json_record(json::Tag<Replacement>) {
    // The starting rule is enabled with both texts empty. apply_replacements skips a rule whose
    // `from` is empty, so a rule left in this state changes no text.
    static const json::RecordTable<Replacement> table{
        "struct Replacement",
        [] { return Replacement{"", "", true}; },
        {
            json::field("from", &Replacement::from),
            json::field("to", &Replacement::to),
            json::field("enabled", &Replacement::enabled),
        }};
    return table;
}

// An ordered_json keeps keys in insertion order, where the plain json type would sort them. The
// api_key goes out as the record holds it, so a caller that needs another form must set it before
// the call.
nlohmann::ordered_json settings_value(const Settings& s) { return json::to_value(s); }

std::string settings_json(const Settings& s) { return json::to_compact(settings_value(s)); }

Result<Settings> settings_from_text(std::string_view text) { return json::from_text<Settings>(text); }

Result<Settings> settings_from_json(std::string_view command, std::string_view key,
                                    const nlohmann::ordered_json& args) {
    return json::from_argument<Settings>(command, key, args);
}

}  // namespace zirv
