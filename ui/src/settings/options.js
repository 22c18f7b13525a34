// Option lists of the settings panel and the small pure rules its controls follow.

/** Theme choices; the labels are caption keys. */
export const theme_options = [
  { value: "system", caption: "settings_theme_system" },
  { value: "light", caption: "settings_theme_light" },
  { value: "dark", caption: "settings_theme_dark" },
];

/** Dictation modes; the labels are caption keys. */
export const mode_options = [
  { value: "hold", caption: "settings_mode_hold" },
  { value: "toggle", caption: "settings_mode_toggle" },
];

/** Recognition languages, labelled the same in every display language. */
export const speech_languages = [
  { value: "auto", label: "Auto / 自動判定" },
  { value: "ja", label: "日本語 (ja)" },
  { value: "en", label: "English (en)" },
  { value: "zh", label: "中文 (zh)" },
  { value: "ko", label: "한국어 (ko)" },
  { value: "es", label: "Español (es)" },
  { value: "fr", label: "Français (fr)" },
  { value: "de", label: "Deutsch (de)" },
  { value: "pt", label: "Português (pt)" },
  { value: "ru", label: "Русский (ru)" },
  { value: "it", label: "Italiano (it)" },
  { value: "id", label: "Bahasa Indonesia (id)" },
  { value: "hi", label: "हिन्दी (hi)" },
  { value: "ar", label: "العربية (ar)" },
  { value: "vi", label: "Tiếng Việt (vi)" },
  { value: "th", label: "ไทย (th)" },
];

export const model_choices = [
  { value: "base", label: "base（速い・粗い）" },
  { value: "small", label: "small（バランス・推奨）" },
  { value: "medium", label: "medium（重い・高精度）" },
];

export const hotkey_choices = [
  { value: "AltRight", label: "Right Alt" },
  { value: "AltLeft", label: "Left Alt" },
  { value: "ControlRight", label: "Right Ctrl" },
  { value: "ShiftRight", label: "Right Shift" },
  { value: "CapsLock", label: "Caps Lock" },
  { value: "F9", label: "F9" },
  { value: "F10", label: "F10" },
];

/** The AI-aggregator service behind the provider "kie": its name and public site. */
export const KIE_NAME = "Kie.ai";
export const KIE_SITE = "https://kie.ai/";

/** Example address of an OpenAI-compatible API, shown in the empty base-URL field. */
export const BASE_URL_EXAMPLE = "https://api.example.com/v1";

/** AI providers with the note under the model label (hint) and the model field's placeholder. */
export const ai_providers = [
  { value: "openai", label: "OpenAI (ChatGPT)", hint: "例: gpt-4o-mini", example: "gpt-4o-mini" },
  { value: "anthropic", label: "Anthropic (Claude)", hint: "例: claude-sonnet-5", example: "claude-sonnet-5" },
  { value: "deepseek", label: "DeepSeek", hint: "例: deepseek-chat", example: "deepseek-chat" },
  { value: "kie", label: KIE_NAME, hint: "", example: "" },
  { value: "custom", label: "その他（OpenAI互換）", hint: "使うAPIのモデル名", example: "" },
];

/** The model hint and example for a stored provider; both empty for one not in the list. */
export function provider_info(provider) {
  const p = ai_providers.find((x) => x.value === provider);
  return { hint: p?.hint ?? "", example: p?.example ?? "" };
}

/**
 * The option a select shows for a stored value: the value itself when the list holds it,
 * else the list's first option (the stored value stays until the user picks one).
 */
export function shown_value(options, value) {
  return options.some((o) => o.value === value) ? value : options[0].value;
}

const DESC_UNITS = 34;

/** A preset's description: the first 34 UTF-16 code units of its prompt, then "…". */
export function preset_desc(prompt) {
  return String(prompt ?? "").slice(0, DESC_UNITS) + "…";
}

// ---- replacement rules, identified by their position -------------------------------------------

/** The list with the rule at `index` merged with `change`; every other rule as it was. */
export function rules_with_change(rules, index, change) {
  return rules.map((r, i) => (i === index ? { ...r, ...change } : r));
}

/** The list with an empty enabled rule appended. */
export function rules_with_new(rules) {
  return [...rules, { from: "", to: "", enabled: true }];
}

/** The list without the rule at `index`. */
export function rules_without(rules, index) {
  return rules.filter((_, i) => i !== index);
}
