import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, emit, listening, ready, settings, settle, start } from "./harness.mjs";
import { PULSE_MS, pulse_opacity } from "../../src/hud/meter.js";

let env;
before(async () => {
  env = await start();
});
after(() => env?.close());

const theme_of = (page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const text_of = (page, sel) => page.locator(sel).first().innerText();

test("the view is chosen by the fragment, exactly and once", async () => {
  const cases = [
    ["#hud", "hud"],
    ["", "main"],
    ["#HUD", "main"],
    ["#hud2", "main"],
    ["#hud?x", "main"],
  ];
  for (const [hash, want] of cases) {
    const page = await env.open({ hash, replies: { setup_status: { ok: ready } } });
    if (want === "main") {
      await page.locator(".app").waitFor();
    } else {
      await page.waitForFunction(() => document.body.classList.contains("hud-body"));
      assert.equal(await page.locator("#root").innerHTML(), "", "an idle HUD renders nothing");
      await page.evaluate(() => (location.hash = ""));
      await page.waitForTimeout(50);
      assert.equal(await page.locator(".app").count(), 0, "a later fragment change does not switch");
    }
    await page.done();
  }
});

test("title bar, tab bar and start-up calls", async () => {
  const page = await env.open({ replies: { setup_status: { ok: ready }, get_settings: { ok: settings() } } });
  await page.locator(".tabs button").first().waitFor();
  assert.deepEqual(await page.locator(".tabs button").allInnerTexts(), [
    "ホーム",
    "設定",
    "履歴",
    "報告",
    "モデル",
    "アカウント",
  ]);
  assert.equal(await page.locator(".brand").innerText(), "ZIRV");
  const logo = page.locator(".brand-mark");
  assert.equal(await logo.getAttribute("alt"), "");
  const box = await logo.boundingBox();
  assert.deepEqual([box.width, box.height], [26, 26]);
  assert.ok(await logo.evaluate((img) => img.complete && img.naturalWidth === 256));
  assert.equal(await page.locator(".tabs button.active").innerText(), "ホーム");
  assert.equal(await text_of(page, ".status"), "待機");
  assert.equal((await calls(page, "setup_status")).length, 1);
  assert.equal((await calls(page, "get_settings")).length, 1);
  await page.done();
});

test("the theme rule", async () => {
  const cases = [
    { name: "light under a dark system stays light", theme: "light", dark: true, want: ["light", "light"] },
    { name: "dark under a light system", theme: "dark", dark: false, want: ["dark", "dark"] },
    { name: "system follows at once", theme: "system", dark: true, want: ["dark", "light"] },
    { name: "no record follows the system", theme: null, dark: true, want: ["dark", "light"] },
    { name: "an unknown value takes the system once", theme: "sepia", dark: true, want: ["dark", "dark"] },
  ];
  for (const c of cases) {
    const replies = { setup_status: { ok: ready } };
    replies.get_settings = c.theme === null ? { error: "設定を読めません" } : { ok: settings({ theme: c.theme }) };
    const page = await env.open({ replies, dark: c.dark });
    await page.waitForFunction(() => window.__mock.calls_of("get_settings").length === 1);
    await page.waitForFunction((w) => document.documentElement.getAttribute("data-theme") === w, c.want[0]);
    // The page hears of the change at its next rendering step, however late that comes on a busy
    // machine. Every list of the query is told in that same step: a task after this list's event,
    // the page has had its turn.
    await page.evaluate(() => {
      window.__preference = matchMedia("(prefers-color-scheme: dark)");
      window.__preference.addEventListener("change", () => setTimeout(() => (window.__preference_told = true)), { once: true });
    });
    await page.emulateMedia({ colorScheme: c.dark ? "light" : "dark" });
    await page.waitForFunction(() => window.__preference_told === true);
    assert.equal(await theme_of(page), c.want[1], c.name);
    await page.done();
  }
});

test("switching the saved theme to system takes up the preference again", async () => {
  const page = await env.open({ replies: { setup_status: { ok: ready }, get_settings: { ok: settings({ theme: "light" }) } }, dark: true });
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
  // The settings panel hands saved records to the shell; here the setup panel's hand-over is used.
  // A model download is one road by which the shell adopts a record the back end wrote.
  await page.evaluate(() => {
    window.__mock.replies.get_settings = { ok: { theme: "system", ui_language: "ja", hotkey: "AltRight" } };
    window.__mock.replies.model_catalog = { ok: [{ name: "base", label: "base", size_mb: 142, installed: false }] };
  });
  await page.locator(".tabs button", { hasText: "モデル" }).click();
  await page.locator(".model-list button").click();
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
  await page.done();
});

test("the caption language follows ui_language, with Japanese for anything else", async () => {
  const cases = [
    ["en", "Home", "Idle", "Models"],
    ["zh", "主页", "待机", "模型"],
    ["fr", "ホーム", "待機", "モデル"],
    ["", "ホーム", "待機", "モデル"],
  ];
  for (const [lang, home, idle, setup] of cases) {
    const page = await env.open({ replies: { setup_status: { ok: ready }, get_settings: { ok: settings({ ui_language: lang }) } } });
    await page.waitForFunction((h) => document.querySelector(".tabs button")?.textContent === h, home);
    assert.equal(await text_of(page, ".status"), idle, lang);
    assert.equal(await page.locator(".tabs button").nth(4).innerText(), setup, lang);
    // The document's language is that of the captions shown.
    const want = ["en", "zh"].includes(lang) ? lang : "ja";
    await page.waitForFunction((w) => document.documentElement.lang === w, want);
    await page.done();
  }
});

test("the document's language follows a saved change of ui_language", async () => {
  const page = await env.open({ replies: { setup_status: { ok: ready }, get_settings: { ok: settings() } } });
  await page.locator(".tabs button", { hasText: "設定" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "ja");
  await page.getByRole("combobox", { name: "表示言語", exact: true }).selectOption("zh");
  await page.waitForFunction(() => document.documentElement.lang === "zh");
  assert.equal(await page.locator(".tabs button").first().innerText(), "主页");
  await page.done();
});

test("the window starts on the setup tab when engine or model is missing", async () => {
  const cases = [
    [{ ...ready, model_ready: false }, "モデル"],
    [{ ...ready, engine_ready: false }, "モデル"],
    [ready, "ホーム"],
  ];
  for (const [status, want] of cases) {
    const page = await env.open({ replies: { setup_status: { ok: status }, get_settings: { ok: settings() } } });
    if (want === "モデル") await page.locator(".setup").waitFor();
    await page.waitForFunction(() => window.__mock.calls_of("get_settings").length === 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
    assert.equal(await page.locator(".tabs button.active").innerText(), want);
    await page.done();
  }
});

test("a late status reply still switches to setup after the user chose settings", async () => {
  const page = await env.open({ replies: { setup_status: { defer: true }, get_settings: { ok: settings() } } });
  await page.locator(".tabs button", { hasText: "設定" }).click();
  assert.equal(await page.locator(".tabs button.active").innerText(), "設定");
  await settle(page, "setup_status", { ok: { ...ready, model_ready: false } });
  await page.waitForFunction(() => document.querySelector(".tabs button.active")?.textContent === "モデル");
  await page.done();
});

test("start-up failures go to the console only", async () => {
  const page = await env.open({ replies: { setup_status: { error: "状態を取得できません" }, get_settings: { error: "設定を読めません" } } });
  await page.waitForFunction(() => window.__mock.calls_of("get_settings").length === 1);
  await page.waitForTimeout(50);
  const errors = page.logs.filter((l) => l.type === "error").map((l) => l.text);
  assert.ok(errors.includes("setup_status: 状態を取得できません"), errors.join("|"));
  assert.ok(errors.includes("get_settings: 設定を読めません"), errors.join("|"));
  assert.equal(await page.locator(".tabs button.active").innerText(), "ホーム");
  // Without a record the captions are Japanese and the hint names the default key.
  assert.equal(await page.locator(".hint kbd").innerText(), "Right Alt");
  await page.done();
});

test("dictation events drive the status pill, the home pill and the card", async () => {
  const page = await env.open({ replies: { setup_status: { ok: ready }, get_settings: { ok: settings() } } });
  for (const e of ["recording-changed", "status", "transcription"]) await listening(page, e);
  const state = () =>
    page.evaluate(() => ({
      pill: document.querySelector(".status").textContent,
      rec: document.querySelector(".status").classList.contains("rec"),
      mic: document.querySelector(".mic").textContent,
      on: document.querySelector(".mic").classList.contains("on"),
      last: document.querySelector(".last-text").textContent,
      muted: document.querySelector(".last-text").classList.contains("muted"),
    }));
  const steps = [
    [null, null, { pill: "待機", rec: false, mic: "待機中", on: false, last: "（まだありません）", muted: true }],
    ["recording-changed", true, { pill: "録音中", rec: true, mic: "● 録音中…", on: true }],
    ["status", "挿入失敗: old", { mic: "● 録音中…" }],
    ["recording-changed", false, { pill: "待機", rec: false, mic: "挿入失敗: old", on: false }],
    ["status", "認識中…", { mic: "認識中…" }],
    ["transcription", "<b>こんにちは</b> & <img src=x onerror=alert(1)>", { mic: "待機中", last: "<b>こんにちは</b> & <img src=x onerror=alert(1)>", muted: false }],
    ["status", "AI整形中…", { mic: "AI整形中…" }],
    ["status", "", { mic: "待機中" }],
  ];
  for (const [event, payload, want] of steps) {
    if (event) await emit(page, event, payload);
    const got = await state();
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${event} ${JSON.stringify(payload)}: ${k}`);
  }
  assert.equal(await page.locator(".last-text b, .last-text img").count(), 0, "markup is shown as text");

  // The last text survives a tab change; the panel is rebuilt from the shell's state.
  await page.locator(".tabs button", { hasText: "履歴" }).click();
  assert.equal(await page.locator(".home").count(), 0);
  await page.locator(".tabs button", { hasText: "ホーム" }).click();
  assert.equal(await text_of(page, ".last-text"), "<b>こんにちは</b> & <img src=x onerror=alert(1)>");
  await page.done();
});

// On a page with a paused clock: moves the clock on until `fn` holds in the page.
async function clock_until(page, fn, arg) {
  for (let i = 0; i < 500; i++) {
    if (await page.evaluate(fn, arg)) return;
    await page.clock.runFor(20);
  }
  throw new Error("never came: " + fn);
}
const recording_on = async (page) => {
  await clock_until(page, (e) => window.__mock.listening(e) > 0, "recording-changed");
  await emit(page, "recording-changed", true);
  await clock_until(page, () => !!document.querySelector(".status.rec"));
};

// The status dot's opacity as set by the page (1 when the page sets none).
const dot_opacity = (page) =>
  page.evaluate(() => Number(document.querySelector(".status .dot").style.opacity || 1));

test("the recording dot pulses in 24 eased steps a second, from a timer and not an animation", async () => {
  const page = await env.open({ replies: { setup_status: { ok: ready }, get_settings: { ok: settings() } }, clock: true });
  await recording_on(page);
  // Sampled half-way through each step: the eased pulse of the HUD's dot, over a one-second cycle.
  const step_ms = 1000 / 24;
  const seen = [];
  let elapsed = 0;
  for (let i = 0; i <= 24; i++) {
    const at = Math.round(i * step_ms + step_ms / 2);
    await page.clock.runFor(at - elapsed);
    elapsed = at;
    seen.push(await dot_opacity(page));
  }
  seen.forEach((opacity, i) => {
    assert.ok(Math.abs(opacity - pulse_opacity(((i % 24) * PULSE_MS) / 24)) < 0.002, `step ${i}: ${opacity}`);
  });
  assert.deepEqual([seen[0], seen[12], seen[24]], [1, 0.4, 1]);
  assert.equal(await page.evaluate(() => document.getAnimations().length), 0, "no animation keeps the display link running");

  // The recording ends: the dot stands at full opacity and nothing changes it any more.
  await page.clock.runFor(Math.round(5 * step_ms));
  await emit(page, "recording-changed", false);
  await clock_until(page, () => !document.querySelector(".status.rec"));
  assert.equal(await page.evaluate(() => document.querySelector(".status .dot").style.opacity), "");
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => document.querySelector(".status .dot").style.opacity), "");
  await page.done();
});

test("a hidden main window's page holds the status dot still, and pulses again when shown", async () => {
  const set_hidden = (page, hidden) =>
    page.evaluate((h) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
  const page = await env.open({ replies: { setup_status: { ok: ready }, get_settings: { ok: settings() } }, clock: true });
  await recording_on(page);
  await page.clock.runFor(150);
  await set_hidden(page, true);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("page-hidden")), true);
  const held = await dot_opacity(page);
  await page.clock.runFor(1000);
  assert.equal(await dot_opacity(page), held, "hidden: the dot stands");
  await set_hidden(page, false);
  await page.clock.runFor(100);
  assert.notEqual(await dot_opacity(page), held, "shown again: it pulses");
  await page.done();
});

test("a page that starts in a hidden window does not pulse its dot", async () => {
  const init = () => Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  const hidden = await env.open({ replies: { setup_status: { ok: ready }, get_settings: { ok: settings() } }, clock: true, init });
  await recording_on(hidden);
  await hidden.clock.runFor(1000);
  assert.equal(await dot_opacity(hidden), 1);
  await hidden.done();
});

test("the home hint puts a key cap where {key} stands", async () => {
  const cases = [
    ["en", "AltRight", "Hold ", "Right Alt", " down to record. Release it to transcribe and insert the text where your cursor is."],
    ["ja", "AltLeft", "", "Left Alt", " を長押ししている間だけ録音します。離すと文字起こしして、今カーソルのあるアプリへ挿入します。"],
    ["zh", "ControlRight", "按住 ", "ControlRight", " 不放即可录音。松开后会转写文字，并插入到光标所在的应用。"],
    ["en", "<F9>", "Hold ", "<F9>", " down to record. Release it to transcribe and insert the text where your cursor is."],
  ];
  for (const [lang, hotkey, before_text, key, after_text] of cases) {
    const page = await env.open({ replies: { setup_status: { ok: ready }, get_settings: { ok: settings({ ui_language: lang, hotkey, mode: "toggle" }) } } });
    await page.waitForFunction((k) => document.querySelector(".hint kbd")?.textContent === k, key);
    const parts = await page.locator(".hint").evaluate((p) => [...p.childNodes].filter((n) => n.textContent !== "").map((n) => [n.nodeName, n.textContent]));
    const want = [["KBD", key], ["#text", after_text]];
    if (before_text) want.unshift(["#text", before_text]);
    assert.deepEqual(parts, want, `${lang} ${hotkey}`);
    await page.done();
  }
});

test("theme variables: dark without the attribute, switched at once, translucent dark borders", async () => {
  const page = await env.open({ replies: { setup_status: { ok: ready }, get_settings: { defer: true } } });
  await page.locator(".app").waitFor();
  const look = (attr) =>
    page.evaluate((a) => {
      const root = document.documentElement;
      if (a === null) root.removeAttribute("data-theme");
      else root.setAttribute("data-theme", a);
      const css = getComputedStyle(root);
      const v = (name) => css.getPropertyValue(name).trim();
      return {
        bg: v("--bg"),
        border: v("--border-strong"),
        scheme: css.colorScheme,
        body: getComputedStyle(document.body).backgroundColor,
        brand: v("--brand-1"),
      };
    }, attr);
  const cases = [
    [null, { bg: "#0f1117", border: "#39405230", scheme: "dark", body: "rgb(15, 17, 23)", brand: "#2e9be6" }],
    ["light", { bg: "#f6f7f9", border: "#cbd2dc", scheme: "light", body: "rgb(246, 247, 249)", brand: "#2e9be6" }],
    ["dark", { bg: "#0f1117", border: "#39405230", scheme: "dark", body: "rgb(15, 17, 23)", brand: "#2e9be6" }],
  ];
  for (const [attr, want] of cases) assert.deepEqual(await look(attr), want, String(attr));
  await page.done();

  // The HUD page: nothing but the pill covers the window.
  const hud = await env.open({ hash: "#hud" });
  await hud.waitForFunction(() => document.body.classList.contains("hud-body"));
  const backgrounds = await hud.evaluate(() =>
    [document.documentElement, document.body, document.getElementById("root")].map((e) => [
      getComputedStyle(e).backgroundColor,
      getComputedStyle(e).overflow,
    ]),
  );
  for (const [bg, overflow] of backgrounds) {
    assert.equal(bg, "rgba(0, 0, 0, 0)");
    assert.equal(overflow, "hidden");
  }
  await hud.done();
});

test("the home note says whether closing the window ends the program, asked again when the window comes back", async () => {
  const note = (page) => text_of(page, ".home p.small");
  const tray = "このウィンドウを閉じてもトレイに常駐します。終了はトレイメニューから。";
  const no_tray = "トレイが見つからないため、このウィンドウを閉じると終了します。";
  // The back end's answer; anything but a plain false keeps the usual note.
  const cases = [
    [{ ok: true }, "ja", tray],
    [{ ok: false }, "ja", no_tray],
    [{ ok: false }, "en", "No tray was found, so closing this window quits ZIRV."],
    [{ ok: false }, "zh", "未找到托盘，关闭此窗口将退出程序。"],
    [{ ok: "false" }, "ja", tray],
    [{ error: "no answer" }, "ja", tray],
  ];
  for (const [reply, lang, want] of cases) {
    const page = await env.open({
      replies: { setup_status: { ok: ready }, get_settings: { ok: settings({ ui_language: lang }) }, tray_host_present: reply },
    });
    await page.waitForFunction(() => window.__mock.calls_of("tray_host_present").length === 1);
    await page.waitForFunction(([w]) => document.querySelector(".home p.small")?.textContent === w, [want]);
    assert.equal(await note(page), want, JSON.stringify(reply));
    await page.done();
  }

  // Until the answer comes, the usual note; a tray that came while the window was away or
  // unfocused is asked for when it is back.
  const page = await env.open({
    replies: { setup_status: { ok: ready }, get_settings: { ok: settings() }, tray_host_present: { defer: true } },
  });
  await page.locator(".home").waitFor();
  assert.equal(await note(page), tray);
  await settle(page, "tray_host_present", { ok: false });
  await page.waitForFunction((w) => document.querySelector(".home p.small")?.textContent === w, no_tray);
  for (const [event, target] of [["focus", "window"], ["visibilitychange", "document"]]) {
    await page.evaluate(([e, t]) => (t === "window" ? window : document).dispatchEvent(new Event(e)), [event, target]);
    await settle(page, "tray_host_present", { ok: true });
    await page.waitForFunction((w) => document.querySelector(".home p.small")?.textContent === w, tray);
    await page.evaluate(([e, t]) => (t === "window" ? window : document).dispatchEvent(new Event(e)), [event, target]);
    await settle(page, "tray_host_present", { ok: false });
    await page.waitForFunction((w) => document.querySelector(".home p.small")?.textContent === w, no_tray);
  }
  assert.equal((await calls(page, "tray_host_present")).length, 5);
  // The answer is kept while other tabs are open.
  await page.locator(".tabs button", { hasText: "履歴" }).click();
  await page.locator(".tabs button", { hasText: "ホーム" }).click();
  assert.equal(await note(page), no_tray);
  await page.done();
});
