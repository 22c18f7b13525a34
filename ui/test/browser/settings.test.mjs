import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, ready, settings, settle, start } from "./harness.mjs";

let env;
before(async () => {
  env = await start();
});
after(() => env?.close());

const presets = [
  { id: "polite", name: "丁寧", prompt: "丁寧な文体に整えてください。" },
  { id: "long", name: "長文", prompt: "あ".repeat(40) },
  { id: "empty", name: "<i>空</i>", prompt: "" },
  { id: "custom", name: "カスタム", prompt: "使われない" },
];
const ai = (over = {}) => ({
  enabled: false,
  provider: "openai",
  base_url: "",
  model: "",
  presets,
  active_preset: "polite",
  system_prompt: "",
  api_key: "sk-old",
  ...over,
});
const rule = (from, to, enabled = true) => ({ from, to, enabled });
const record = (over = {}) =>
  settings({ replacements: [rule("ノーション", "Notion")], ai: ai(), ...over, ...(over.ai ? { ai: ai(over.ai) } : {}) });

async function open_settings(rec, { replies = {}, clock = false } = {}) {
  const page = await env.open({
    clock,
    replies: { setup_status: { ok: ready }, get_settings: { ok: rec }, ...replies },
  });
  await page.locator(".tabs button", { hasText: "設定" }).click();
  if (rec) await page.locator(".settings").waitFor();
  return page;
}

const select = (page, name) => page.getByRole("combobox", { name, exact: true });
const box = (page, name) => page.getByRole("checkbox", { name, exact: true });
const flash = (page) => page.evaluate(() => document.querySelector(".saved-flash")?.textContent ?? "");
const sent = async (page) => (await calls(page, "update_settings")).map((c) => c.args.settings);
const rule_row = (page, i) => page.locator(".repl-row").nth(i);
const rows_shown = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".repl-row")].map((r) => {
      const [from, to] = r.querySelectorAll("input.text-input");
      return [from.value, to.value, r.querySelector(".switch input").checked];
    }),
  );

test("without a settings record the panel shows only the loading text", async () => {
  for (const reply of [{ error: "読めません" }, { defer: true }]) {
    const page = await open_settings(null, { replies: { get_settings: reply } });
    await page.locator(".content p.muted").waitFor();
    assert.equal(await page.locator(".content").innerText(), "読み込み中…");
    assert.equal(await page.locator(".content select, .content input").count(), 0);
    if (reply.defer) {
      // The controls come as soon as the record does.
      await settle(page, "get_settings", { ok: record({ hotkey: "F10" }) });
      assert.equal(await select(page, "ホットキー").inputValue(), "F10");
    }
    await page.done();
  }
});

test("every control saves the whole record with only its field changed", async () => {
  let rec = record();
  const page = await open_settings(rec);
  const with_ai = (change) => (r) => ({ ...r, ai: { ...r.ai, ...change } });
  const with_rules = (fn) => (r) => ({ ...r, replacements: fn(r.replacements) });
  const cases = [
    ["theme", () => select(page, "テーマ").selectOption("light"), (r) => ({ ...r, theme: "light" })],
    ["language", () => select(page, "認識する言語").selectOption("fr"), (r) => ({ ...r, language: "fr" })],
    ["model", () => select(page, "モデル").selectOption("medium"), (r) => ({ ...r, model: "medium" })],
    [
      "dictionary",
      async () => {
        await page.locator("#settings-dictionary").fill("ZIRV\nジルヴ");
        await page.locator("#settings-dictionary").blur();
      },
      (r) => ({ ...r, dictionary: "ZIRV\nジルヴ" }),
    ],
    ["hotkey", () => select(page, "ホットキー").selectOption("F9"), (r) => ({ ...r, hotkey: "F9" })],
    ["mode", () => select(page, "モード").selectOption("toggle"), (r) => ({ ...r, mode: "toggle" })],
    ["autostart", () => box(page, "パソコン起動時に自動で起動する").click(), (r) => ({ ...r, launch_at_login: true })],
    ["sound", () => box(page, "録音の効果音").click(), (r) => ({ ...r, sound_feedback: false })],
    ["auto enter", () => box(page, "挿入後に Enter を送る").click(), (r) => ({ ...r, auto_enter: true })],
    ["restore", () => box(page, "クリップボードを元に戻す").click(), (r) => ({ ...r, restore_clipboard: false })],
    ["add rule", () => page.getByRole("button", { name: "ルールを追加" }).click(), with_rules((l) => [...l, rule("", "")])],
    [
      "rule from",
      async () => {
        await rule_row(page, 1).getByRole("textbox", { name: "この文字を" }).fill("ジルブ");
        await rule_row(page, 1).getByRole("textbox", { name: "この文字を" }).blur();
      },
      with_rules((l) => [l[0], { ...l[1], from: "ジルブ" }]),
    ],
    [
      "rule to",
      async () => {
        await rule_row(page, 1).getByRole("textbox", { name: "こう直す" }).fill("ZIRV");
        await rule_row(page, 1).getByRole("textbox", { name: "こう直す" }).blur();
      },
      with_rules((l) => [l[0], { ...l[1], to: "ZIRV" }]),
    ],
    ["rule switch", () => rule_row(page, 0).locator(".switch input").click(), with_rules((l) => [{ ...l[0], enabled: false }, l[1]])],
    ["remove rule", () => rule_row(page, 0).getByRole("button", { name: "削除" }).click(), with_rules((l) => [l[1]])],
    ["ai enabled", () => box(page, "有効").click(), with_ai({ enabled: true })],
    ["provider", () => select(page, "プロバイダ").selectOption("custom"), with_ai({ provider: "custom" })],
    [
      "api key",
      async () => {
        await page.locator("#ai-key").fill("sk-new");
        await page.locator("#ai-key").blur();
      },
      with_ai({ api_key: "sk-new" }),
    ],
    [
      "ai model",
      async () => {
        await page.locator("#ai-model").fill("my-model");
        await page.locator("#ai-model").blur();
      },
      with_ai({ model: "my-model" }),
    ],
    [
      "base url",
      async () => {
        await page.locator("#ai-base-url").fill("http://127.0.0.1:8080/v1");
        await page.locator("#ai-base-url").blur();
      },
      with_ai({ base_url: "http://127.0.0.1:8080/v1" }),
    ],
    ["preset", () => page.locator('.preset-row input[value="custom"]').click(), with_ai({ active_preset: "custom" })],
    [
      "custom instruction",
      async () => {
        await page.locator("#ai-prompt").fill("箇条書きにしてください。");
        await page.locator("#ai-prompt").blur();
      },
      with_ai({ system_prompt: "箇条書きにしてください。" }),
    ],
    [
      "key emptied",
      async () => {
        await page.locator("#ai-key").fill("");
        await page.locator("#ai-key").blur();
      },
      with_ai({ api_key: "" }),
    ],
    ["display language", () => select(page, "表示言語").selectOption("en"), (r) => ({ ...r, ui_language: "en" })],
  ];
  for (const [i, [name, act, change]] of cases.entries()) {
    await act();
    await page.waitForFunction((n) => window.__mock.calls_of("update_settings").length >= n, i + 1);
    const all = await sent(page);
    assert.equal(all.length, i + 1, `${name}: one save`);
    const want = change(rec);
    assert.deepEqual(all[i], want, name);
    rec = want;
  }
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "light");
  // English relabels the whole window once its save has succeeded.
  assert.equal(await page.locator(".tabs button.active").innerText(), "Settings");
  assert.equal(await page.locator(".status").innerText(), "Idle");
  assert.equal(await page.locator(".settings h3").nth(1).textContent(), "Speech recognition");
  assert.equal(await select(page, "Display language").inputValue(), "en");
  await page.done();
});

test("a choice shows the stored value until its save succeeds, and after a failed one", async () => {
  const page = await open_settings(record(), { replies: { update_settings: { defer: true } }, clock: true });
  const theme = select(page, "テーマ");
  await theme.selectOption("light");
  assert.equal(await theme.inputValue(), "dark", "pending: still the stored value");
  await settle(page, "update_settings", { ok: null });
  assert.equal(await flash(page), "保存しました");
  assert.equal(await theme.inputValue(), "light");
  await page.clock.runFor(1599);
  assert.equal(await flash(page), "保存しました");
  await page.clock.runFor(1);
  assert.equal(await flash(page), "", "emptied 1600 ms after the save");

  const sound = box(page, "録音の効果音");
  await sound.click();
  assert.equal(await sound.isChecked(), true, "pending: still on");
  await settle(page, "update_settings", { error: "設定の保存に失敗: 書けません" });
  assert.equal(await flash(page), "保存に失敗しました");
  assert.equal(await sound.isChecked(), true, "failed: still on");
  assert.ok(page.logs.some((l) => l.type === "error" && l.text === "update_settings: 設定の保存に失敗: 書けません"));
  assert.equal(await page.locator(".settings").innerText().then((t) => t.includes("書けません")), false);

  // A text field keeps the typed text after a failed save; leaving it again tries once more.
  const dict = page.locator("#settings-dictionary");
  await dict.fill("Slack");
  await dict.blur();
  await settle(page, "update_settings", { error: "だめ" });
  await page.clock.runFor(0);
  assert.equal(await dict.inputValue(), "Slack");
  await dict.focus();
  await dict.blur();
  const all = await sent(page);
  assert.equal(all.length, 4);
  assert.equal(all[3].dictionary, "Slack");
  assert.equal(all[3].sound_feedback, true, "the failed change is not carried on");
  assert.equal(all[3].theme, "light");

  // Every save sets its own timer: a later flash is emptied by the earlier save's timer.
  await page.clock.runFor(2000);
  await settle(page, "update_settings", { ok: null });
  await page.clock.runFor(1000);
  await select(page, "モデル").selectOption("base");
  await settle(page, "update_settings", { ok: null });
  assert.equal(await flash(page), "保存しました");
  await page.clock.runFor(600);
  assert.equal(await flash(page), "");
  await page.done();
});

test("a text field left unchanged sends nothing", async () => {
  const rec = record({
    dictionary: "ZIRV",
    replacements: [rule("a", "b")],
    ai: { enabled: true, provider: "custom", base_url: "https://x.test/v1", model: "m", active_preset: "custom", system_prompt: "p" },
  });
  const page = await open_settings(rec);
  const fields = [
    ["#settings-dictionary", "ZIRV"],
    [".repl-row input.text-input >> nth=0", "a"],
    [".repl-row input.text-input >> nth=1", "b"],
    ["#ai-key", "sk-old"],
    ["#ai-model", "m"],
    ["#ai-base-url", "https://x.test/v1"],
    ["#ai-prompt", "p"],
  ];
  for (const [sel, stored] of fields) {
    const field = page.locator(sel);
    assert.equal(await field.inputValue(), stored, sel);
    await field.focus();
    await field.blur();
    await field.fill(stored + "x");
    await field.fill(stored);
    await field.blur();
  }
  assert.equal((await sent(page)).length, 0);
  await page.done();
});

test("stored values that no select holds show its first option", async () => {
  const rec = record({ language: "nl", hotkey: "MetaRight", theme: "sepia", ui_language: "fr", model: "large", mode: "push", ai: { enabled: true, provider: "zzz" } });
  const page = await open_settings(rec);
  const cases = [
    ["テーマ", "system"],
    ["表示言語", "ja"],
    ["認識する言語", "auto"],
    ["モデル", "base"],
    ["ホットキー", "AltRight"],
    ["モード", "hold"],
    ["プロバイダ", "openai"],
  ];
  for (const [name, want] of cases) assert.equal(await select(page, name).inputValue(), want, name);
  assert.equal(await page.locator("#ai-model").getAttribute("placeholder"), null);
  assert.equal(await page.locator('label[for="ai-model"] .field-note').count(), 0);
  assert.equal((await sent(page)).length, 0);
  await page.done();
});

test("rules: the order note, a new empty rule, and removal by position", async () => {
  const page = await open_settings(record({ replacements: [rule("a", "A"), rule("b", "B", false)] }));
  const note = page.locator(".settings .report-actions .field-note", { hasText: "上から順に適用されます" });
  assert.equal(await note.count(), 1);
  assert.deepEqual(await rows_shown(page), [
    ["a", "A", true],
    ["b", "B", false],
  ]);
  // Typing into the first row and removing it: the text is saved on leaving, then the row goes.
  await rule_row(page, 0).getByRole("textbox", { name: "この文字を" }).fill("typed");
  await rule_row(page, 0).getByRole("button", { name: "削除" }).click();
  await page.waitForFunction(() => window.__mock.calls_of("update_settings").length === 2);
  const [typed, removed] = await sent(page);
  assert.deepEqual(typed.replacements, [rule("typed", "A"), rule("b", "B", false)]);
  assert.deepEqual(removed.replacements, [rule("b", "B", false)]);
  assert.deepEqual(await rows_shown(page), [["b", "B", false]]);
  assert.equal(await note.count(), 0);
  assert.equal(await page.locator(".repl-arrow").getAttribute("aria-hidden"), "true");

  await rule_row(page, 0).getByRole("button", { name: "削除" }).click();
  await page.locator(".settings p.muted.small", { hasText: "まだルールがありません" }).waitFor();
  await page.getByRole("button", { name: "ルールを追加" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".repl-row").length === 1);
  assert.deepEqual(await rows_shown(page), [["", "", true]]);
  assert.equal(await note.count(), 0);
  assert.deepEqual((await sent(page)).at(-1).replacements, [rule("", "")]);
  await page.done();
});

test("two quick changes are both kept", async () => {
  const page = await open_settings(record({ replacements: [rule("a", "A"), rule("b", "B")] }), {
    replies: { update_settings: { defer: true } },
  });
  await box(page, "録音の効果音").click();
  await box(page, "挿入後に Enter を送る").click();
  await rule_row(page, 1).locator(".switch input").click();
  assert.equal(await page.evaluate(() => window.__mock.pending("update_settings")), 1, "one save at a time");
  for (let i = 0; i < 3; i++) {
    await page.waitForFunction((n) => window.__mock.pending("update_settings") === 1 && window.__mock.calls_of("update_settings").length === n, i + 1);
    await settle(page, "update_settings", { ok: null });
  }
  const last = (await sent(page)).at(-1);
  assert.equal(last.sound_feedback, false);
  assert.equal(last.auto_enter, true);
  assert.deepEqual(last.replacements, [rule("a", "A"), rule("b", "B", false)]);
  await page.waitForFunction(() => document.querySelectorAll(".repl-row .switch input")[1].checked === false);
  assert.equal(await box(page, "録音の効果音").isChecked(), false);
  assert.equal(await box(page, "挿入後に Enter を送る").isChecked(), true);
  await page.done();
});

const ai_view = (page) =>
  page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    return {
      provider: !!q(".settings select[aria-label='プロバイダ']"),
      hint: !!q(".api-hint"),
      key: q("#ai-key") ? [q("#ai-key").type, q("#ai-key").autocomplete, q("#ai-key").value] : null,
      model_note: q('label[for="ai-model"] .field-note')?.textContent ?? null,
      model_ph: q("#ai-model") ? q("#ai-model").getAttribute("placeholder") : undefined,
      base_url: q("#ai-base-url")?.getAttribute("placeholder") ?? null,
      test: !!q(".ai-test"),
      warn: q(".settings .warn.small")?.textContent.length > 0,
      presets: q(".presets").className,
      tag: q(".presets .tag")?.textContent ?? null,
      radios: [...document.querySelectorAll(".preset-row input")].map((r) => [r.value, r.checked, r.disabled]),
      notice: q(".online-notice-title").textContent,
      closing: !!q(".settings p.muted.small[style]"),
    };
  });

test("AI section: what shows with the switch off and for each provider", async () => {
  let page = await open_settings(record());
  const off = await ai_view(page);
  assert.deepEqual(off, {
    provider: false,
    hint: false,
    key: null,
    model_note: null,
    model_ph: undefined,
    base_url: null,
    test: false,
    warn: false,
    presets: "presets disabled",
    tag: "AI連携オフのため無効",
    radios: [
      ["polite", true, true],
      ["long", false, true],
      ["empty", false, true],
      ["custom", false, true],
    ],
    notice: "⚠ オンでインターネット接続が発生します",
    closing: true,
  });
  assert.deepEqual(await page.locator(".preset-row").allInnerTexts().then((l) => l.map((s) => s.replace(/\s+/g, " ").trim())), [
    "丁寧 丁寧な文体に整えてください。…",
    `長文 ${"あ".repeat(34)}…`,
    "<i>空</i> …",
    "カスタム",
  ]);
  await page.done();

  const cases = [
    ["openai", "例: gpt-4o-mini", "gpt-4o-mini", null],
    ["anthropic", "例: claude-sonnet-5", "claude-sonnet-5", null],
    ["deepseek", "例: deepseek-chat", "deepseek-chat", null],
    ["kie", null, null, null],
    ["custom", "使うAPIのモデル名", null, "https://api.example.com/v1"],
    ["zzz", null, null, null],
  ];
  for (const [provider, note, ph, base_url] of cases) {
    page = await open_settings(record({ ai: { enabled: true, provider, base_url: "https://kept.test/v1" } }));
    const v = await ai_view(page);
    assert.deepEqual(
      [v.provider, v.hint, v.key, v.model_note, v.model_ph, v.base_url, v.test, v.warn, v.presets, v.tag],
      [true, true, ["password", "new-password", "sk-old"], note, ph, base_url, true, true, "presets", null],
      provider,
    );
    assert.ok(v.radios.every(([, , disabled]) => !disabled), provider);
    await page.done();
  }
});

test("AI section: help link, custom instruction, connection test", async () => {
  const page = await open_settings(record({ ai: { enabled: true } }), {
    replies: { ai_test: { defer: true }, open_url: { error: "開けません" } },
  });
  await page.getByRole("button", { name: "Kie.ai を見る" }).click();
  assert.deepEqual((await calls(page, "open_url")).map((c) => c.args), [{ url: "https://kie.ai/" }]);
  assert.equal(await page.locator(".settings .error").count(), 0, "a failed open is ignored");
  assert.equal(await page.locator(".api-hint .pr-badge").innerText(), "PR");
  assert.equal(await page.locator("#ai-prompt").count(), 0, "no custom instruction for another preset");

  const button = page.locator(".ai-test");
  const result = () => page.evaluate(() => [...document.querySelectorAll(".ai-result")].map((p) => [p.className, p.textContent]));
  await button.click();
  assert.deepEqual([await button.innerText(), await button.isDisabled()], ["テスト中…", true]);
  await settle(page, "ai_test", { ok: "<b>整形</b>された文" });
  await page.waitForFunction(() => !document.querySelector(".ai-test").disabled);
  assert.equal(await button.innerText(), "接続テスト");
  assert.deepEqual(await result(), [["ai-result small muted", "接続できました: <b>整形</b>された文"]]);
  await button.click();
  assert.deepEqual(await result(), [], "a new test empties the old result");
  await settle(page, "ai_test", { error: "APIキーが設定されていません" });
  await page.waitForFunction(() => !document.querySelector(".ai-test").disabled);
  assert.deepEqual(await result(), [["ai-result small error", "APIキーが設定されていません"]]);
  assert.equal((await calls(page, "ai_test")).length, 2);

  // The result is hidden while the section is off and shown again when it is switched back on.
  await box(page, "有効").click();
  await page.locator(".ai-test").waitFor({ state: "detached" });
  assert.deepEqual(await result(), []);
  await box(page, "有効").click();
  await page.locator(".ai-test").waitFor();
  assert.deepEqual(await result(), [["ai-result small error", "APIキーが設定されていません"]]);
  await page.done();
});

test("a changed field is saved when the user moves to another tab", async () => {
  const page = await open_settings(record(), { replies: { update_settings: { defer: true } } });
  await page.locator("#settings-dictionary").fill("Notion, Slack");
  await page.locator(".tabs button", { hasText: "履歴" }).click();
  await page.locator(".history").waitFor();
  assert.equal((await sent(page))[0].dictionary, "Notion, Slack");
  await settle(page, "update_settings", { ok: null });
  await page.locator(".tabs button", { hasText: "設定" }).click();
  assert.equal(await page.locator("#settings-dictionary").inputValue(), "Notion, Slack", "the shell took the saved record");
  assert.equal(await page.locator(".saved-flash").count(), 0, "the flash went with the panel");
  await page.done();
});

test("a changed field is saved before the connection test is sent", async () => {
  const page = await open_settings(record({ ai: { enabled: true, active_preset: "custom" } }), {
    replies: { update_settings: { defer: true } },
  });
  assert.equal(await page.locator("#ai-prompt").getAttribute("placeholder"), "次の音声入力を、意味を変えずに読みやすく整えてください。本文のみを返してください。");
  await page.locator("#ai-key").fill("sk-typed");
  await page.locator(".ai-test").click();
  assert.equal(await page.locator(".ai-test").innerText(), "テスト中…");
  assert.equal((await sent(page)).length, 1);
  assert.equal((await sent(page))[0].ai.api_key, "sk-typed");
  assert.equal((await calls(page, "ai_test")).length, 0, "the test waits for the save");
  await settle(page, "update_settings", { ok: null });
  await page.waitForFunction(() => window.__mock.calls_of("ai_test").length === 1);
  await page.waitForFunction(() => document.querySelector(".ai-result")?.textContent === "接続できました: ");
  await page.done();
});
