import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { ai_test, update_settings } from "../bridge/index.js";
import { error_text } from "../format.js";
import { ui_languages } from "../texts.js";
import { AiSection } from "../settings/AiSection.jsx";
import { Choice, FieldRow, FormLabel, Switch, TextField } from "../settings/controls.jsx";
import { make_save_queue } from "../settings/save_queue.js";
import {
  hotkey_choices,
  mode_options,
  model_choices,
  rules_with_change,
  rules_with_new,
  rules_without,
  speech_languages,
  theme_options,
} from "../settings/options.js";

const FLASH_MS = 1600;
const NO_TEST = { running: false, done: false, ok: false, reply: "" };

const rules_of = (rec) => (Array.isArray(rec?.replacements) ? rec.replacements : []);

export function SettingsPanel({ settings, t, onSaved }) {
  const [flash, setFlash] = useState("");
  const [test, setTest] = useState(NO_TEST);
  const alive = useRef(true);
  const timers = useRef(new Set());
  const saved_to = useRef(onSaved);
  saved_to.current = onSaved;

  // Saves run one at a time and go on after the panel is gone, so that a change made just before
  // leaving the tab still reaches the shell's record.
  const queue = useRef(null);
  if (!queue.current) {
    queue.current = make_save_queue({
      send: (rec) => update_settings(rec),
      adopt: (rec) => saved_to.current?.(rec),
      done: (ok, e) => {
        if (!ok) console.error("update_settings:", e);
        if (!alive.current) return;
        setFlash(ok ? "settings_saved" : "settings_save_failed");
        // Every save has its own timer, which empties whatever the flash shows by then.
        const id = setTimeout(() => {
          timers.current.delete(id);
          if (alive.current) setFlash("");
        }, FLASH_MS);
        timers.current.add(id);
      },
    });
  }
  queue.current.base(settings);

  useLayoutEffect(
    () => () => {
      alive.current = false;
      for (const id of timers.current) clearTimeout(id);
      timers.current.clear();
    },
    [],
  );

  if (!settings) return <p class="muted">{t("loading")}</p>;

  const save = (change) => queue.current.save(change);
  const set = (field) => (value) => save({ [field]: value });
  const rules = rules_of(settings);
  const update_rule = (index, change) =>
    save((rec) => ({ replacements: rules_with_change(rules_of(rec), index, change) }));
  const add_rule = () => save((rec) => ({ replacements: rules_with_new(rules_of(rec)) }));
  const remove_rule = (index) => save((rec) => ({ replacements: rules_without(rules_of(rec), index) }));

  async function run_ai_test() {
    setTest({ ...NO_TEST, running: true });
    // A field left for the test button has queued its save: the test works on the saved record.
    await queue.current.idle();
    let result;
    try {
      const reply = await ai_test();
      result = { running: false, done: true, ok: true, reply: String(reply ?? "") };
    } catch (e) {
      result = { running: false, done: true, ok: false, reply: error_text(e) };
    }
    if (alive.current) setTest(result);
  }

  const themes = theme_options.map((o) => ({ value: o.value, label: t(o.caption) }));
  const modes = mode_options.map((o) => ({ value: o.value, label: t(o.caption) }));

  return (
    <div class="panel settings">
      <h3>
        {t("settings_appearance")}
        {flash && <span class="saved-flash">{t(flash)}</span>}
      </h3>
      <FieldRow label={t("settings_theme")}>
        <Choice options={themes} value={settings.theme} onChoose={set("theme")} label={t("settings_theme")} />
      </FieldRow>
      <FieldRow label={t("settings_ui_language")}>
        <Choice
          options={ui_languages}
          value={settings.ui_language}
          onChoose={set("ui_language")}
          label={t("settings_ui_language")}
        />
      </FieldRow>

      <h3>{t("settings_recognition")}</h3>
      <FieldRow label={t("settings_language")}>
        <Choice
          options={speech_languages}
          value={settings.language}
          onChoose={set("language")}
          label={t("settings_language")}
        />
      </FieldRow>
      <FieldRow label={t("settings_model")}>
        <Choice options={model_choices} value={settings.model} onChoose={set("model")} label={t("settings_model")} />
      </FieldRow>
      <FormLabel id="settings-dictionary" label={t("settings_dictionary")} note={t("settings_dictionary_note")} />
      <TextField
        id="settings-dictionary"
        multiline
        rows={3}
        class="text-area"
        placeholder={t("settings_dictionary_ph")}
        value={settings.dictionary}
        onCommit={set("dictionary")}
      />

      <h3>{t("settings_input")}</h3>
      <FieldRow label={t("settings_hotkey")} note={t("settings_hotkey_note")}>
        <Choice options={hotkey_choices} value={settings.hotkey} onChoose={set("hotkey")} label={t("settings_hotkey")} />
      </FieldRow>
      <FieldRow label={t("settings_mode")} note={t("settings_hotkey_note")}>
        <Choice options={modes} value={settings.mode} onChoose={set("mode")} label={t("settings_mode")} />
      </FieldRow>

      <h3>{t("settings_repl")}</h3>
      <p class="field-note" style={{ marginTop: "-6px" }}>
        {t("settings_repl_note")}
      </p>
      {rules.length === 0 && <p class="muted small">{t("settings_repl_empty")}</p>}
      {rules.map((rule, i) => (
        // Rules are known by their position only; each field follows its row's stored values.
        <div class="repl-row" key={i}>
          <TextField
            class="text-input"
            placeholder={t("settings_repl_from_ph")}
            aria-label={t("settings_repl_from")}
            value={rule?.from}
            onCommit={(v) => update_rule(i, { from: v })}
          />
          <span class="repl-arrow" aria-hidden="true">
            →
          </span>
          <TextField
            class="text-input"
            placeholder={t("settings_repl_to_ph")}
            aria-label={t("settings_repl_to")}
            value={rule?.to}
            onCommit={(v) => update_rule(i, { to: v })}
          />
          <Switch checked={rule?.enabled === true} onChange={(v) => update_rule(i, { enabled: v })} />
          <button type="button" class="ghost" onClick={() => remove_rule(i)}>
            {t("settings_repl_remove")}
          </button>
        </div>
      ))}
      <div class="report-actions">
        <button type="button" class="repl-add" onClick={add_rule}>
          {t("settings_repl_add")}
        </button>
        {rules.length >= 2 && <span class="field-note">{t("settings_repl_order")}</span>}
      </div>

      <h3>{t("settings_behavior")}</h3>
      <FieldRow label={t("settings_autostart")} note={t("settings_autostart_note")}>
        <Switch checked={settings.launch_at_login} onChange={set("launch_at_login")} label={t("settings_autostart")} />
      </FieldRow>
      <FieldRow label={t("settings_sound")}>
        <Switch checked={settings.sound_feedback} onChange={set("sound_feedback")} label={t("settings_sound")} />
      </FieldRow>
      <FieldRow label={t("settings_auto_enter")}>
        <Switch checked={settings.auto_enter} onChange={set("auto_enter")} label={t("settings_auto_enter")} />
      </FieldRow>
      <FieldRow label={t("settings_restore_clipboard")}>
        <Switch
          checked={settings.restore_clipboard}
          onChange={set("restore_clipboard")}
          label={t("settings_restore_clipboard")}
        />
      </FieldRow>

      <h3>{t("settings_ai")}</h3>
      <AiSection ai={settings.ai} t={t} save={save} test={test} onTest={run_ai_test} />
    </div>
  );
}
