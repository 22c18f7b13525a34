import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, emit, listening, settings, settle, start } from "./harness.mjs";

let env;
before(async () => {
  env = await start();
});
after(() => env?.close());

const MiB = 1048576;
const catalog = [
  { name: "base", label: "base（142MB）", size_mb: 142, installed: true },
  { name: "small", label: "small <i>推奨</i>", size_mb: 466, installed: false },
];
const status = (engine, gpu, model) => ({
  engine_ready: engine,
  gpu_ready: gpu,
  model_ready: model,
  model: "small",
  installed_models: ["base"],
});

async function open_setup(st, extra = {}) {
  const page = await env.open({
    size: extra.size ?? null,
    replies: {
      setup_status: { ok: st },
      model_catalog: { ok: catalog },
      get_settings: { ok: settings() },
      ...extra.replies,
    },
  });
  if (st.engine_ready && st.model_ready) await page.locator(".tabs button", { hasText: "モデル" }).click();
  if (!extra.loading) await page.locator(".setup").waitFor();
  return page;
}

const view = (page) =>
  page.evaluate(() => {
    const step = (name) => {
      const el = document.querySelector(`[data-step=${name}]`);
      return {
        badge: el.querySelector(".badge").textContent,
        ok: el.querySelector(".badge").classList.contains("ok"),
        note: el.querySelector(".setup-step-head .field-note").textContent,
        buttons: [...el.querySelectorAll(".setup-actions button")].map((b) => [b.textContent, b.className, b.disabled]),
        extra: [...el.querySelectorAll(".setup-actions .field-note")].map((n) => n.textContent),
      };
    };
    const bar = document.querySelector(".progress-bar");
    return {
      engine: step("engine"),
      model: step("model"),
      rows: [...document.querySelectorAll(".model-list li")].map((li) => [
        li.querySelector(".model-label").textContent,
        li.querySelector(".field-note").textContent,
        li.querySelector(".tag")?.textContent ?? null,
        li.querySelector("button") ? [li.querySelector("button").textContent, li.querySelector("button").disabled] : null,
      ]),
      progress: document.querySelector(".progress-label")?.innerText.replace(/\s+/g, " ") ?? null,
      mb_note: document.querySelector(".progress-label .field-note")?.textContent ?? null,
      bar: bar ? bar.style.width : null,
      error: document.querySelector(".setup .error")?.textContent ?? null,
    };
  });

test("engine, GPU and model state give the badges, notes and buttons", async () => {
  const cpu = ["ダウンロードする（約8MB）", "primary", false];
  const gpu = ["GPU版を追加する（約700MB）", "", false];
  const gpu_note = "NVIDIA製のGPUをお使いなら、認識が数倍速くなります。無くても問題なく使えます。";
  const cases = [
    [status(false, false, false), ["1", false, "音声を文字にするためのプログラムです（約8MB）", [cpu], []], ["2", false]],
    [status(false, true, false), ["1", false, "音声を文字にするためのプログラムです（約8MB）", [cpu], []], ["2", false]],
    [status(true, false, false), ["✓", true, "準備できています（CPUで動作）", [gpu], [gpu_note]], ["2", false]],
    [status(true, true, false), ["✓", true, "準備できています（GPUで高速に動作）", [], []], ["2", false]],
    [status(false, false, true), ["1", false, "音声を文字にするためのプログラムです（約8MB）", [cpu], []], ["✓", true]],
    [status(true, true, true), ["✓", true, "準備できています（GPUで高速に動作）", [], []], ["✓", true]],
  ];
  for (const [st, [badge, ok, note, buttons, extra], [mbadge, mok]] of cases) {
    const page = await open_setup(st);
    const v = await view(page);
    const name = JSON.stringify(st);
    assert.deepEqual(v.engine, { badge, ok, note, buttons, extra }, name);
    assert.equal(v.model.badge, mbadge, name);
    assert.equal(v.model.ok, mok, name);
    assert.equal(v.model.note, "どれか1つで使えます。迷ったら small を選んでください。");
    assert.equal(v.progress, null);
    assert.equal(v.error, null);
    await page.done();
  }
});

test("catalogue rows: label as received, size, installed tag or download button, in every language", async () => {
  for (const lang of ["ja", "en"]) {
    const page = await open_setup(status(true, false, false), { replies: { get_settings: { ok: settings({ ui_language: lang }) } } });
    await page.waitForFunction((l) => document.querySelector(".tabs button").textContent === (l === "en" ? "Home" : "ホーム"), lang);
    const v = await view(page);
    const [tag, button] = lang === "en" ? ["Installed", "Download"] : ["導入済み", "ダウンロード"];
    assert.deepEqual(v.rows, [
      ["base（142MB）", "約 142 MB", tag, null],
      ["small <i>推奨</i>", "約 466 MB", null, [button, false]],
    ]);
    assert.equal(await page.locator(".model-list i").count(), 0);
    await page.done();
  }
});

test("a download shows its progress, and a failure keeps it and enables the buttons again", async () => {
  const page = await open_setup(status(false, false, false), { replies: { download_engine: { defer: true } } });
  await listening(page, "download-progress");
  await page.locator(".setup-actions button.primary").click();
  assert.deepEqual((await calls(page, "download_engine")).map((c) => c.args), [{ gpu: false }]);
  await page.waitForFunction(() => [...document.querySelectorAll(".setup button")].every((b) => b.disabled));

  await emit(page, "download-progress", { kind: "engine", label: "whisper-bin-x64.zip", received: 1 * MiB, total: 8 * MiB, percent: 12 });
  await emit(page, "download-progress", { kind: "engine", label: "whisper-bin-x64.zip", received: 3 * MiB + 20000, total: 8 * MiB + 1, percent: 37 });
  let v = await view(page);
  assert.equal(v.progress, "whisper-bin-x64.zip — 37% 3 / 8 MB");
  assert.equal(v.mb_note, " 3 / 8 MB");
  assert.equal(v.bar, "37%");

  await settle(page, "download_engine", { error: "ダウンロードに失敗しました: 接続が切れました" });
  await page.waitForFunction(() => document.querySelector(".setup .error"));
  v = await view(page);
  assert.equal(v.error, "ダウンロードに失敗しました: 接続が切れました");
  assert.equal(v.progress, "whisper-bin-x64.zip — 37% 3 / 8 MB");
  assert.equal(v.bar, "37%");
  assert.deepEqual(v.engine.buttons[0].slice(2), [false]);
  assert.equal(v.rows[1][3][1], false);
  assert.equal((await calls(page, "setup_status")).length, 2, "the shell's and the panel's; no reload after a failure");

  // The panel's own state goes when the tab is left.
  await page.locator(".tabs button", { hasText: "ホーム" }).click();
  await page.locator(".tabs button", { hasText: "モデル" }).click();
  await page.locator(".setup").waitFor();
  v = await view(page);
  assert.equal(v.progress, null);
  assert.equal(v.error, null);
  await page.done();
});

test("a download of unknown size shows the label, the dash and 0% with an empty bar", async () => {
  const page = await open_setup(status(true, false, false), { replies: { download_model: { defer: true } } });
  await listening(page, "download-progress");
  await page.locator(".model-list button").click();
  assert.deepEqual((await calls(page, "download_model")).map((c) => c.args), [{ model: "small" }]);
  await emit(page, "download-progress", { kind: "model", label: "ggml-small.bin", received: 5000000, total: 0, percent: 0 });
  const v = await view(page);
  assert.equal(v.progress, "ggml-small.bin — 0%");
  assert.equal(v.mb_note, null);
  assert.equal(v.bar, "0%");
  await page.done();
});

test("a finished model download reloads, takes the settings afresh and returns home when ready", async () => {
  const page = await open_setup(status(true, false, false), { replies: { download_model: { defer: true } } });
  await listening(page, "download-progress");
  await page.locator(".model-list button").click();
  await emit(page, "download-progress", { kind: "model", label: "ggml-small.bin", received: MiB, total: 2 * MiB, percent: 50 });
  await page.evaluate((st) => {
    window.__mock.replies.setup_status = { ok: st };
    // The back end selected the new model and saved it; the record also carries another key.
    window.__mock.replies.get_settings = { ok: { ...window.__mock.replies.get_settings.ok, model: "small", hotkey: "F9" } };
  }, status(true, false, true));
  await settle(page, "download_model", { ok: null });
  await page.locator(".home").waitFor();
  assert.equal(await page.locator(".tabs button.active").innerText(), "ホーム");
  assert.equal((await calls(page, "get_settings")).length, 2);
  assert.equal(await page.locator(".hint kbd").innerText(), "F9", "the shell holds the fresh record");
  await page.done();
});

test("a finished download that leaves the engine missing stays on the panel", async () => {
  const page = await open_setup(status(false, false, false), { replies: { download_model: { defer: true } } });
  await page.locator(".model-list button").click();
  await page.evaluate((st) => (window.__mock.replies.setup_status = { ok: st }), status(false, false, true));
  await settle(page, "download_model", { ok: null });
  await page.waitForFunction(() => document.querySelector("[data-step=model] .badge").textContent === "✓");
  const v = await view(page);
  assert.equal(v.engine.badge, "1");
  assert.deepEqual(v.engine.buttons, [["ダウンロードする（約8MB）", "primary", false]]);
  assert.equal(v.progress, null);
  assert.equal(await page.locator(".tabs button.active").innerText(), "モデル");
  await page.done();
});

test("load failures: on opening the panel stays loading; after a download the error shows", async () => {
  let page = await open_setup(status(false, false, false), { loading: true, replies: { model_catalog: { error: "カタログを取得できません" } } });
  await page.waitForFunction(() => window.__mock.calls_of("model_catalog").length === 1);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
  assert.equal(await page.locator(".content").innerText(), "読み込み中…");
  await page.done();

  page = await open_setup(status(false, false, false), { replies: { download_engine: { defer: true } } });
  await page.locator(".setup-actions button").click();
  await page.evaluate(() => (window.__mock.replies.setup_status = { error: "状態を取得できません" }));
  await settle(page, "download_engine", { ok: null });
  await page.waitForFunction(() => document.querySelector(".setup .error"));
  const v = await view(page);
  assert.equal(v.error, "状態を取得できません");
  assert.equal(v.engine.badge, "1", "the previous status stays on screen");
  assert.equal(v.engine.buttons[0][2], false);
  await page.done();
});

test("progress and a failure are brought into view, also in the smallest window", async () => {
  // Where the element sits against the scrolled content area, once the page has settled.
  const place = (page, sel) =>
    page.evaluate((s) => {
      const el = document.querySelector(s);
      const content = document.querySelector(".content");
      if (!el) return "absent";
      const r = el.getBoundingClientRect();
      const c = content.getBoundingClientRect();
      // Scroll offsets are whole pixels: a fraction of one may stay cut off.
      return r.top >= c.top - 1 && r.bottom <= c.bottom + 1 && c.bottom <= innerHeight
        ? "in view"
        : `out of view (${r.top}..${r.bottom} in ${c.top}..${c.bottom})`;
    }, sel);
  const until_in_view = async (page, sel) => {
    await page.waitForFunction((s) => {
      const el = document.querySelector(s);
      if (!el) return false;
      const r = el.getBoundingClientRect();
      const c = document.querySelector(".content").getBoundingClientRect();
      return r.top >= c.top - 1 && r.bottom <= c.bottom + 1;
    }, sel, { timeout: 5000 }).catch(() => {});
    return place(page, sel);
  };
  for (const size of [
    { width: 620, height: 460 },
    { width: 900, height: 640 },
  ]) {
    const name = `${size.width}x${size.height}`;
    const page = await open_setup(status(false, false, false), { size, replies: { download_engine: { defer: true } } });
    await listening(page, "download-progress");
    assert.equal(await page.evaluate(() => document.querySelector(".content").scrollTop), 0, name);
    await page.locator(".setup-actions button.primary").click();
    await emit(page, "download-progress", { kind: "engine", label: "whisper-bin-x64.zip", received: MiB, total: 8 * MiB, percent: 12 });
    assert.equal(await until_in_view(page, ".progress-box"), "in view", `${name}: progress`);
    await settle(page, "download_engine", { error: "ダウンロードに失敗しました: 接続が切れました" });
    assert.equal(await until_in_view(page, ".setup .error"), "in view", `${name}: error`);
    if (size.height === 460) {
      assert.ok(await page.evaluate(() => document.querySelector(".content").scrollTop > 0), `${name}: the content scrolled`);
    }
    await page.done();
  }
});
