// The AI clean-up part of the settings panel. Every change saves the whole `ai` record with one
// field replaced, merged into the newest record when its turn comes.

import { open_url } from "../bridge/index.js";
import { Choice, FieldRow, FormLabel, Switch, TextField } from "./controls.jsx";
import { BASE_URL_EXAMPLE, KIE_NAME, KIE_SITE, ai_providers, preset_desc, provider_info } from "./options.js";

/**
 * `ai`: the stored `AiSettings`; `save`: the panel's save of a change; `test`: {running, done, ok,
 * reply} of the connection test; `onTest`: runs it.
 */
export function AiSection({ ai, t, save, test, onTest }) {
  const a = ai ?? {};
  const enabled = a.enabled === true;
  const provider = a.provider;
  const { hint, example } = provider_info(provider);
  const presets = Array.isArray(a.presets) ? a.presets : [];
  const set = (field) => (value) => save((rec) => ({ ai: { ...rec.ai, [field]: value } }));

  return (
    <div class="ai-section">
      <FieldRow label={t("settings_ai_enabled")}>
        <Switch checked={enabled} onChange={set("enabled")} label={t("settings_ai_enabled")} />
      </FieldRow>

      <div class="online-notice">
        <div class="online-notice-title">{"⚠ " + t("settings_ai_online_title")}</div>
        <p class="small">{t("settings_ai_online_body")}</p>
      </div>

      {enabled && (
        <>
          <FieldRow label={t("settings_ai_provider")}>
            <Choice options={ai_providers} value={provider} onChoose={set("provider")} label={t("settings_ai_provider")} />
          </FieldRow>

          <div class="api-hint">
            <div class="api-hint-title">{t("settings_ai_where")}</div>
            <p class="small">{t("settings_ai_where_body")}</p>
            <button type="button" class="link-button" onClick={() => open_url(KIE_SITE).catch(() => {})}>
              {KIE_NAME + " を見る"}
            </button>
            <p class="field-note" style={{ marginTop: "6px" }}>
              <span class="pr-badge">PR</span> {t("settings_ai_pr")}
            </p>
          </div>

          <FormLabel id="ai-key" label={t("settings_ai_key")} note={t("settings_ai_key_note")} />
          <TextField
            id="ai-key"
            type="password"
            class="text-input wide"
            autocomplete="new-password"
            spellcheck={false}
            placeholder={t("settings_ai_key_ph")}
            value={a.api_key}
            onCommit={set("api_key")}
          />

          <FormLabel id="ai-model" label={t("settings_ai_model")} note={hint} />
          <TextField
            id="ai-model"
            class="text-input wide"
            spellcheck={false}
            placeholder={example || undefined}
            value={a.model}
            onCommit={set("model")}
          />

          {provider === "custom" && (
            <>
              <FormLabel id="ai-base-url" label={t("settings_ai_base_url")} note={t("settings_ai_base_url_note")} />
              <TextField
                id="ai-base-url"
                class="text-input wide"
                spellcheck={false}
                placeholder={BASE_URL_EXAMPLE}
                value={a.base_url}
                onCommit={set("base_url")}
              />
            </>
          )}

          <div class="report-actions" style={{ marginTop: "10px" }}>
            <button type="button" class="ai-test" disabled={test.running} onClick={onTest}>
              {test.running ? t("settings_ai_testing") : t("settings_ai_test")}
            </button>
            <span class="field-note">{t("settings_ai_test_note")}</span>
          </div>

          {test.done && (
            <p class={test.ok ? "ai-result small muted" : "ai-result small error"}>
              {test.ok ? `${t("settings_ai_test_ok")}: ${test.reply}` : test.reply}
            </p>
          )}

          <p class="warn small">{t("settings_ai_key_warning")}</p>
        </>
      )}

      <div class={enabled ? "presets" : "presets disabled"}>
        <div class="presets-head">
          <span>{t("settings_ai_presets")}</span>
          {!enabled && <span class="tag">{t("settings_ai_off_tag")}</span>}
        </div>
        {presets.map((p) => (
          <label class="preset-row" key={p.id}>
            <input
              type="radio"
              name="preset"
              value={p.id}
              checked={a.active_preset === p.id}
              disabled={!enabled}
              onChange={(e) => {
                // The stored choice stays marked until the save of the new one succeeds.
                const group = e.currentTarget.closest(".presets").querySelectorAll('input[name="preset"]');
                for (const r of group) r.checked = r.value === a.active_preset;
                set("active_preset")(p.id);
              }}
            />
            <span class="preset-name">{p.name}</span>
            {p.id !== "custom" && <span class="preset-desc">{preset_desc(p.prompt)}</span>}
          </label>
        ))}
        {enabled && a.active_preset === "custom" && (
          <>
            <FormLabel id="ai-prompt" label={t("settings_ai_prompt")} note={t("settings_ai_prompt_note")} />
            <TextField
              id="ai-prompt"
              multiline
              rows={5}
              class="text-input wide"
              placeholder={t("settings_ai_prompt_ph")}
              value={a.system_prompt}
              onCommit={set("system_prompt")}
            />
          </>
        )}
      </div>

      <p class="muted small" style={{ marginTop: "12px" }}>
        {t("settings_ai_note")}
      </p>
    </div>
  );
}
