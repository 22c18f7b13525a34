import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, ready, settings, settle, start } from "./harness.mjs";

let env;
before(async () => {
  env = await start();
});
after(() => env?.close());

// Keys deliberately not in alphabetical order: the view must keep the order received.
const diagnostics = {
  app_version: "0.1.2",
  os: "Debian <b>12</b>",
  cpu: "x86",
  memory_gb: 16,
  recent_events: ["a", "b"],
};
const SENT = "送信しました。ありがとうございます。";

async function open_report(replies = {}, options = {}) {
  const page = await env.open({
    ...options,
    replies: {
      setup_status: { ok: ready },
      get_settings: { ok: settings() },
      get_diagnostics: { ok: diagnostics },
      ...replies,
    },
  });
  await page.locator(".tabs button", { hasText: "報告" }).click();
  await page.locator(".panel.report").waitFor();
  return page;
}

const view = (page) =>
  page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const button = q(".report-actions button.primary");
    return {
      message: q("#report-message").value,
      steps: q("#report-steps").value,
      email: q("#report-email").value,
      attach: q(".diag-field .switch input").checked,
      link: q(".report .link-button")?.textContent ?? null,
      dump: q(".diag-dump")?.textContent ?? null,
      button: [button.textContent, button.disabled],
      notice: q(".report .notice.small")?.textContent ?? null,
      error: q(".report .error.small")?.textContent ?? null,
    };
  });
// Waits until the panel shows what `want` names (a subset of the view), then returns the view.
async function until(page, want) {
  await page.waitForFunction(
    ([w]) => {
      const q = (s) => document.querySelector(s);
      const b = q(".report-actions button.primary");
      const now = {
        button: [b.textContent, b.disabled],
        notice: q(".report .notice.small")?.textContent ?? null,
        error: q(".report .error.small")?.textContent ?? null,
        dump: q(".diag-dump")?.textContent ?? null,
      };
      return Object.entries(w).every(([k, v]) => JSON.stringify(now[k]) === JSON.stringify(v));
    },
    [want],
  );
  return view(page);
}
const submits = async (page) => (await calls(page, "submit_report")).map((c) => c.args);

test("the form, its captions and the diagnostics view, shown and hidden", async () => {
  const page = await open_report({ get_diagnostics: { defer: true } });
  const layout = await page.evaluate(() => {
    const el = (s) => document.querySelector(s);
    const label = (id) => el(`label.form-label[for=${id}]`).textContent;
    return {
      intro: el(".report > p.muted.small").textContent,
      labels: [label("report-message"), label("report-steps"), label("report-email")],
      req: el("label[for=report-message] .req").textContent,
      message: [el("#report-message").className, el("#report-message").rows, el("#report-message").placeholder],
      steps: [el("#report-steps").className, el("#report-steps").rows, el("#report-steps").placeholder],
      email: [el("#report-email").className, el("#report-email").type, el("#report-email").placeholder],
      attach: [el(".field.diag-field .field-label").textContent, el(".diag-field .field-note").textContent],
      track: !!el(".diag-field label.switch input + .track"),
      privacy: el(".report > p.muted.small.privacy-note").textContent.startsWith("音声データ"),
    };
  });
  assert.deepEqual(layout, {
    intro: "うまく動かないときは、こちらから開発者へ知らせてください。お名前は不要です。",
    labels: ["何が起きましたか *", "再現の手順（任意）", "返信先メールアドレス（任意）"],
    req: "*",
    message: ["text-area", 5, "例: 録音は始まるのに、文字が入力されないことがあります"],
    steps: ["text-area", 3, "例: Chrome で右Altを長押し → 話す → 離す"],
    email: ["text-input wide", "email", "返信が必要な場合のみ"],
    attach: ["診断情報を添付する", "バージョン・OS・マイク名など。原因の特定がぐっと速くなります"],
    track: true,
    privacy: true,
  });
  assert.deepEqual(await view(page), {
    message: "",
    steps: "",
    email: "",
    attach: true,
    link: "添付される内容をすべて見る",
    dump: null,
    button: ["送信する", true],
    notice: null,
    error: null,
  });

  // Opened before the record arrives: the loading text, then the record as two-space JSON.
  await page.locator(".report .link-button").click();
  assert.equal((await view(page)).dump, "読み込み中…");
  assert.equal((await view(page)).link, "閉じる");
  await settle(page, "get_diagnostics", { ok: diagnostics });
  await until(page, { dump: JSON.stringify(diagnostics, null, 2) });
  assert.match((await view(page)).dump, /^\{\n {2}"app_version": "0\.1\.2",\n {2}"os": "Debian <b>12<\/b>",/);
  assert.equal(await page.locator(".diag-dump b").count(), 0, "record text is not markup");

  // Attach off hides link and view; on again brings the view back as it was.
  await page.locator(".diag-field .switch").click();
  let v = await view(page);
  assert.deepEqual([v.attach, v.link, v.dump], [false, null, null]);
  await page.locator(".diag-field .switch").click();
  v = await view(page);
  assert.deepEqual([v.attach, v.link, v.dump], [true, "閉じる", JSON.stringify(diagnostics, null, 2)]);
  await page.locator(".report .link-button").click();
  v = await view(page);
  assert.deepEqual([v.link, v.dump], ["添付される内容をすべて見る", null]);
  assert.equal((await calls(page, "get_diagnostics")).length, 1, "fetched once per opening");

  // Leaving the tab discards what was typed; coming back fetches the record again.
  await page.locator("#report-message").fill("途中まで");
  await page.locator(".tabs button", { hasText: "履歴" }).click();
  await page.locator(".tabs button", { hasText: "報告" }).click();
  v = await view(page);
  assert.deepEqual([v.message, v.attach, v.dump], ["", true, null]);
  assert.equal((await calls(page, "get_diagnostics")).length, 2);
  await page.done();
});

test("a message of white space only keeps the send button disabled and sends nothing", async () => {
  const page = await open_report();
  const message = page.locator("#report-message");
  for (const text of [" ", "\n\n", " \t\r\n ", "\u3000", "\u00a0\u2003"]) {
    await message.fill(text);
    assert.deepEqual((await view(page)).button, ["送信する", true], JSON.stringify(text));
    // Steps and address do not count as a message.
    await page.locator("#report-steps").fill("手順");
  }
  await page.locator(".report-actions button").click({ force: true });
  await message.press("Enter");
  assert.deepEqual(await submits(page), []);
  await message.fill("\u3000x");
  assert.deepEqual((await view(page)).button, ["送信する", false]);
  await page.done();
});

test("a successful send shows the reply, clears message and steps and keeps the rest", async () => {
  // The page's clock stands at 2026-01-01T00:00:30Z, 09:00:30 in Tokyo.
  const page = await open_report({ submit_report: { defer: true } }, { clock: true });
  await page.locator("#report-message").fill("  文字が入らない\n");
  await page.locator("#report-steps").fill("右Alt → 話す");
  await page.locator("#report-email").fill("not an address");
  await page.locator(".diag-field .switch").click();
  await page.locator(".report-actions button").click();

  let v = await until(page, { button: ["送信中…", true] });
  assert.equal(v.message, "  文字が入らない\n");
  assert.deepEqual(await submits(page), [
    {
      report: { message: "  文字が入らない\n", steps: "右Alt → 話す", email: "not an address", include_diagnostics: false },
      stamp: "20260101-090030",
      createdAt: "2026-01-01T00:00:30.000Z",
    },
  ]);
  assert.deepEqual(Object.keys((await submits(page))[0].report), ["message", "steps", "email", "include_diagnostics"]);

  await settle(page, "submit_report", { ok: SENT });
  v = await until(page, { notice: SENT });
  assert.deepEqual(v, {
    message: "",
    steps: "",
    email: "not an address",
    attach: false,
    link: null,
    dump: null,
    button: ["送信する", true],
    notice: SENT,
    error: null,
  });
  await page.done();
});

test("a failed send keeps every field; the notice survives failures, the error is cleared by the next send", async () => {
  const page = await open_report({ submit_report: { defer: true } });
  await page.locator("#report-message").fill("一回目");
  await page.locator(".report-actions button").click();
  await settle(page, "submit_report", { ok: "<i>受け付けました</i>" });
  await until(page, { notice: "<i>受け付けました</i>" });
  assert.equal(await page.locator(".report .notice i").count(), 0, "reply is shown as text");

  await page.locator("#report-message").fill("二回目");
  await page.locator("#report-steps").fill("手順");
  await page.locator("#report-email").fill("a@example.com");
  await page.locator(".report .link-button").click();
  await page.locator(".report-actions button").click();
  const failure = "報告の送信に失敗しました（C:\\reports\\report-1.json に保存済み）: <b>timeout</b>";
  await settle(page, "submit_report", { error: failure });
  let v = await until(page, { error: failure });
  assert.deepEqual(v, {
    message: "二回目",
    steps: "手順",
    email: "a@example.com",
    attach: true,
    link: "閉じる",
    dump: JSON.stringify(diagnostics, null, 2),
    button: ["送信する", false],
    notice: "<i>受け付けました</i>",
    error: failure,
  });

  // Sending again clears the error at once and leaves the old notice until a new success.
  await page.locator(".report-actions button").click();
  v = await until(page, { button: ["送信中…", true], error: null });
  assert.equal(v.notice, "<i>受け付けました</i>");
  await settle(page, "submit_report", { ok: SENT });
  v = await until(page, { notice: SENT, error: null });
  assert.deepEqual([v.message, v.steps, v.email], ["", "", "a@example.com"]);
  assert.equal((await submits(page)).length, 3);
  assert.equal((await submits(page))[1].report.include_diagnostics, true);
  await page.done();
});

test("a failed diagnostics fetch goes to the console only; the view keeps loading and sending works", async () => {
  const page = await open_report({ get_diagnostics: { error: "診断情報を取得できません" }, submit_report: { ok: SENT } });
  await page.locator(".report .link-button").click();
  await page.locator("#report-message").fill("x");
  await page.locator(".report-actions button").click();
  const v = await until(page, { notice: SENT });
  assert.deepEqual([v.dump, v.error], ["読み込み中…", null]);
  assert.ok(page.logs.some((l) => l.type === "error" && l.text === "get_diagnostics: 診断情報を取得できません"));
  await page.done();
});
