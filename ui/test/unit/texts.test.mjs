import { test } from "node:test";
import assert from "node:assert/strict";
import { make_translator, ui_languages, ui_texts } from "../../src/texts.js";

test("the three tables hold the same keys in the same order, none empty", () => {
  const keys = Object.keys(ui_texts.ja);
  assert.equal(keys.length, 136);
  assert.deepEqual(Object.keys(ui_texts), ["ja", "en", "zh"]);
  for (const [code, table] of Object.entries(ui_texts)) {
    assert.deepEqual(Object.keys(table), keys, code);
    for (const [key, text] of Object.entries(table)) {
      assert.equal(typeof text, "string", `${code}.${key}`);
      assert.notEqual(text.trim(), "", `${code}.${key}`);
    }
  }
});

test("only home_hint is a template, with {key} exactly once", () => {
  for (const [code, table] of Object.entries(ui_texts)) {
    for (const [key, text] of Object.entries(table)) {
      const n = text.split("{key}").length - 1;
      assert.equal(n, key === "home_hint" ? 1 : 0, `${code}.${key}`);
    }
  }
});

test("the English captions the page depends on", () => {
  const cases = [
    ["home_hint", "Hold {key} down to record. Release it to transcribe and insert the text where your cursor is."],
    ["home_note_tray", "Closing this window keeps ZIRV in the tray. Quit from the tray menu."],
    ["home_note_no_tray", "No tray was found, so closing this window quits ZIRV."],
    ["settings_ai_online_title", "Turning this on makes ZIRV connect to the internet"],
    ["settings_repl_from_ph", "notion"],
  ];
  for (const [key, want] of cases) assert.equal(ui_texts.en[key], want, key);
  assert.equal(ui_texts.zh.home_hint, "按住 {key} 不放即可录音。松开后会转写文字，并插入到光标所在的应用。");
  assert.equal(ui_texts.zh.settings_repl_from_ph, "诺申");
  assert.doesNotMatch(ui_texts.en.settings_dictionary_ph, /ジルヴ/);
  assert.doesNotMatch(ui_texts.zh.settings_dictionary_ph, /ジルヴ/);
});

test("captions about where the key lives and how the program starts describe this build", () => {
  for (const [code, table] of Object.entries(ui_texts)) {
    for (const key of ["settings_autostart_note", "settings_ai_key_warning"]) {
      assert.doesNotMatch(table[key], /Windows|DPAPI|スタートアップ/, `${code}.${key}`);
    }
    assert.match(table.settings_autostart_note, /autostart/, code);
  }
});

test("ui_languages lists each language by its own name", () => {
  assert.deepEqual(ui_languages, [
    { value: "ja", label: "日本語" },
    { value: "en", label: "English" },
    { value: "zh", label: "中文" },
  ]);
});

test("make_translator chooses the table, then falls back to Japanese, then to the key", () => {
  const saved = ui_texts.zh.tab_home;
  delete ui_texts.zh.tab_home; // a table that lacks a key
  try {
    const cases = [
      ["ja", "tab_setup", "モデル"],
      ["en", "tab_setup", "Models"],
      ["zh", "tab_setup", "模型"],
      ["fr", "tab_setup", "モデル"],
      ["", "status_idle", "待機"],
      [undefined, "status_idle", "待機"],
      ["toString", "status_idle", "待機"],
      ["zh", "tab_home", "ホーム"],
      ["en", "no_such_key", "no_such_key"],
      ["en", "constructor", "constructor"],
    ];
    for (const [lang, key, want] of cases) assert.equal(make_translator(lang)(key), want, `${lang}/${key}`);
  } finally {
    ui_texts.zh.tab_home = saved;
  }
});
