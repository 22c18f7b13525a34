import { test } from "node:test";
import assert from "node:assert/strict";
import {
  ai_providers,
  hotkey_choices,
  model_choices,
  preset_desc,
  provider_info,
  rules_with_change,
  rules_with_new,
  rules_without,
  shown_value,
  speech_languages,
} from "../../src/settings/options.js";
import { make_save_queue } from "../../src/settings/save_queue.js";

test("option lists hold their values in order", () => {
  assert.deepEqual(
    speech_languages.map((o) => o.value),
    ["auto", "ja", "en", "zh", "ko", "es", "fr", "de", "pt", "ru", "it", "id", "hi", "ar", "vi", "th"],
  );
  assert.equal(speech_languages[0].label, "Auto / 自動判定");
  assert.deepEqual(model_choices.map((o) => o.value), ["base", "small", "medium"]);
  assert.deepEqual(
    hotkey_choices.map((o) => [o.value, o.label]),
    [
      ["AltRight", "Right Alt"],
      ["AltLeft", "Left Alt"],
      ["ControlRight", "Right Ctrl"],
      ["ShiftRight", "Right Shift"],
      ["CapsLock", "Caps Lock"],
      ["F9", "F9"],
      ["F10", "F10"],
    ],
  );
  assert.deepEqual(ai_providers.map((o) => o.value), ["openai", "anthropic", "deepseek", "kie", "custom"]);
});

test("provider hints and examples; none for an unknown provider", () => {
  const cases = [
    ["openai", "例: gpt-4o-mini", "gpt-4o-mini"],
    ["anthropic", "例: claude-sonnet-5", "claude-sonnet-5"],
    ["deepseek", "例: deepseek-chat", "deepseek-chat"],
    ["kie", "", ""],
    ["custom", "使うAPIのモデル名", ""],
    ["OpenAI", "", ""],
    ["", "", ""],
    [undefined, "", ""],
  ];
  for (const [provider, hint, example] of cases) {
    assert.deepEqual(provider_info(provider), { hint, example }, String(provider));
  }
});

test("a select shows the stored value, or its first option when it holds no such value", () => {
  const cases = [
    [speech_languages, "fr", "fr"],
    [speech_languages, "nl", "auto"],
    [hotkey_choices, "MetaRight", "AltRight"],
    [hotkey_choices, "F10", "F10"],
    [model_choices, "", "base"],
    [model_choices, null, "base"],
  ];
  for (const [options, value, want] of cases) assert.equal(shown_value(options, value), want, String(value));
});

test("preset descriptions: 34 UTF-16 code units, then an ellipsis", () => {
  const a34 = "a".repeat(34);
  const cases = [
    ["", "…"],
    [undefined, "…"],
    ["短い", "短い…"],
    [a34, a34 + "…"],
    [a34 + "bcd", a34 + "…"],
    ["あ".repeat(40), "あ".repeat(34) + "…"],
    // A character outside the basic plane counts as two units.
    ["😀".repeat(20), "😀".repeat(17) + "…"],
  ];
  for (const [prompt, want] of cases) assert.equal(preset_desc(prompt), want, String(prompt));
});

test("rule list edits work by position and leave the given list alone", () => {
  const r = (from, to, enabled = true) => ({ from, to, enabled });
  const rules = Object.freeze([r("a", "A"), r("b", "B", false), r("c", "C")]);
  assert.deepEqual(rules_with_change(rules, 1, { to: "X" }), [r("a", "A"), r("b", "X", false), r("c", "C")]);
  assert.deepEqual(rules_with_change(rules, 2, { enabled: false }), [r("a", "A"), r("b", "B", false), r("c", "C", false)]);
  assert.deepEqual(rules_with_new(rules), [...rules, r("", "")]);
  assert.deepEqual(rules_with_new([]), [r("", "")]);
  assert.deepEqual(rules_without(rules, 0), [r("b", "B", false), r("c", "C")]);
  assert.deepEqual(rules_without(rules, 2), [r("a", "A"), r("b", "B", false)]);
  assert.equal(rules.length, 3);
});

// A queue whose sends wait until the test ends them.
function fixture() {
  const sent = [];
  const adopted = [];
  const results = [];
  const q = make_save_queue({
    send: (rec) =>
      new Promise((resolve, reject) => {
        sent.push({ rec, resolve, reject });
      }),
    adopt: (rec) => adopted.push(rec),
    done: (ok, e) => results.push(ok ? "ok" : `failed: ${e}`),
  });
  return { q, sent, adopted, results };
}
const tick = () => new Promise((r) => setImmediate(r));

test("saves run one at a time, each merged into the record the earlier ones left", async () => {
  const { q, sent, adopted, results } = fixture();
  const base = { theme: "dark", sound: true, list: [1] };
  q.base(base);
  const first = q.save({ theme: "light" });
  const second = q.save((rec) => ({ list: [...rec.list, 2] }));
  const third = q.save({ sound: false });
  await tick();
  assert.equal(sent.length, 1, "the second save waits for the first");
  sent[0].resolve();
  await tick();
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1].rec, { theme: "light", sound: true, list: [1, 2] });
  sent[1].reject("ディスクがいっぱいです");
  await tick();
  assert.deepEqual(sent[2].rec, { theme: "light", sound: false, list: [1] }, "a failed change is not carried on");
  sent[2].resolve();
  assert.deepEqual(await Promise.all([first, second, third]), [true, false, true]);
  assert.deepEqual(adopted, [sent[0].rec, sent[2].rec]);
  assert.deepEqual(results, ["ok", "failed: ディスクがいっぱいです", "ok"]);
  assert.deepEqual(base, { theme: "dark", sound: true, list: [1] }, "the held record is not changed in place");
});

test("the owner's record is taken up only when it is news", async () => {
  const { q, sent } = fixture();
  const r0 = { a: 1, b: 1 };
  q.base(r0);
  const saving = q.save({ a: 2 });
  await tick();
  sent[0].resolve();
  await saving;
  const saved = q.newest();
  assert.deepEqual(saved, { a: 2, b: 1 });

  // The owner re-renders with its old record before it has taken up the saved one: no news.
  q.base(r0);
  assert.equal(q.newest(), saved);
  // The record this queue saved comes back through the owner: no news either.
  q.base(saved);
  assert.equal(q.newest(), saved);
  // A record from elsewhere replaces it.
  const outside = { a: 9, b: 9 };
  q.base(outside);
  q.save({ b: 3 });
  await tick();
  assert.deepEqual(sent[1].rec, { a: 9, b: 3 });
});

test("without a record nothing is sent; idle waits for every queued save", async () => {
  const { q, sent } = fixture();
  assert.equal(await q.save({ a: 1 }), false);
  assert.equal(sent.length, 0);

  q.base({ a: 0 });
  q.save({ a: 1 });
  q.save({ a: 2 });
  let idle = false;
  q.idle().then(() => (idle = true));
  await tick();
  sent[0].resolve();
  await tick();
  assert.equal(idle, false);
  sent[1].resolve();
  await tick();
  assert.equal(idle, true);
});
