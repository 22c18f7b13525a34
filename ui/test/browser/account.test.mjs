import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, ready, settings, settle, start } from "./harness.mjs";

let env;
before(async () => {
  env = await start();
});
after(() => env?.close());

const signed_out = { logged_in: false, email: "", last_verified: 0 };
const signed_in = (email = "user@example.com") => ({ logged_in: true, email, last_verified: 1767225600 });
const update = { rid: 7, version: "0.2.0", currentVersion: "0.1.2", date: null, body: "", rawJson: {} };
const CHECK = "plugin:updater|check";
const INSTALL = "plugin:updater|download_and_install";
const RESTART = "plugin:process|restart";

async function open_account(replies = {}) {
  const page = await env.open({
    replies: {
      setup_status: { ok: ready },
      get_settings: { ok: settings() },
      get_account: { ok: signed_out },
      app_version: { ok: "0.1.2" },
      ...replies,
    },
  });
  await page.locator(".tabs button", { hasText: "アカウント" }).click();
  return page;
}
const set_reply = (page, cmd, reply) =>
  page.evaluate(([c, r]) => (window.__mock.replies[c] = r), [cmd, reply]);
const count = async (page, cmd) => (await calls(page, cmd)).length;

const form = (page) =>
  page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const b = q(".account form button[type=submit]");
    return {
      email: q("#acc-email").value,
      password: q("#acc-pw").value,
      button: [b.textContent, b.disabled],
      error: q(".account .error.small")?.textContent ?? null,
      update_box: !!q(".update-box"),
    };
  });
const box = (page) =>
  page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    return {
      title: q(".update-box > .field-label").textContent,
      current: q(".update-box > .field-note")?.textContent ?? null,
      buttons: [...document.querySelectorAll(".update-box .report-actions button")].map((b) => [
        b.textContent,
        b.className,
        b.disabled,
      ]),
      latest: q(".update-box .report-actions .field-note")?.textContent ?? null,
      error: q(".update-box .error.small")?.textContent ?? null,
    };
  });
// Waits until `read(page)` has every field of `want`, then returns it.
async function until(page, read, want) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const now = await read(page);
    if (Object.entries(want).every(([k, v]) => JSON.stringify(now[k]) === JSON.stringify(v))) return now;
    if (Date.now() > deadline) assert.deepEqual(now, { ...now, ...want });
    await new Promise((r) => setTimeout(r, 20));
  }
}

test("the loading text until the account arrives; a failed load stays there and goes to the console", async () => {
  let page = await open_account({ get_account: { defer: true } });
  assert.equal(await page.locator(".content > p.muted").textContent(), "読み込み中…");
  await settle(page, "get_account", { ok: signed_out });
  await page.locator(".panel.account form").waitFor();
  await page.done();

  page = await open_account({ get_account: { error: "アカウント情報を読めません" } });
  await page.waitForFunction(() => window.__mock.calls_of("get_account").length === 1);
  assert.equal(await page.locator(".content > p.muted").textContent(), "読み込み中…");
  assert.equal(await page.locator(".account").count(), 0);
  assert.ok(page.logs.some((l) => l.type === "error" && l.text === "get_account: アカウント情報を読めません"));
  await page.done();
});

test("signed out: a real form, the registration link, no update box", async () => {
  const page = await open_account({ open_account_page: { error: "ページを開けません: <b>no browser</b>" } });
  await page.locator(".panel.account form").waitFor();
  const layout = await page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const input = (id) => [q(`#${id}`).className, q(`#${id}`).type, q(`#${id}`).required];
    return {
      labels: [q("label.form-label[for=acc-email]").textContent, q("label.form-label[for=acc-pw]").textContent],
      email: input("acc-email"),
      password: input("acc-pw"),
      submit: q("form .report-actions button.primary").type,
      register: [q(".account > p.small.muted").textContent, q(".account > p .link-button").textContent],
    };
  });
  assert.deepEqual(layout, {
    labels: ["メールアドレス", "パスワード"],
    email: ["text-input wide", "email", true],
    password: ["text-input wide", "password", true],
    submit: "submit",
    register: ["アカウントをお持ちでない場合は こちらから登録", "こちらから登録"],
  });
  assert.deepEqual(await form(page), { email: "", password: "", button: ["ログイン", false], error: null, update_box: false });
  assert.equal(await count(page, "app_version"), 0);

  await page.locator(".account .link-button").click();
  const v = await until(page, form, { error: "ページを開けません: <b>no browser</b>" });
  assert.equal(v.button[0], "ログイン");
  assert.equal(await page.locator(".account .error b").count(), 0);
  assert.deepEqual((await calls(page, "open_account_page")).map((c) => c.args), [{ path: "/register" }]);
  await page.done();
});

test("the browser's form checks stop an empty or malformed entry before anything is sent", async () => {
  const page = await open_account();
  await page.locator(".panel.account form").waitFor();
  const cases = [
    ["", ""],
    ["", "secret"],
    ["not-an-address", "secret"],
    ["user@", "secret"],
    ["user@example.com", ""],
  ];
  for (const [email, password] of cases) {
    await page.locator("#acc-email").fill(email);
    await page.locator("#acc-pw").fill(password);
    await page.locator("form button[type=submit]").click();
    await page.locator("#acc-pw").press("Enter");
    assert.equal(await page.evaluate(() => document.querySelector("form").checkValidity()), false, email);
  }
  assert.equal(await count(page, "account_login"), 0);
  await page.done();
});

test("sign-in: busy caption, failure keeps both fields, success shows the address and the update box", async () => {
  const page = await open_account({ account_login: { defer: true } });
  await page.locator("#acc-email").fill("user@example.com");
  await page.locator("#acc-pw").fill("wrong");
  await page.locator("#acc-pw").press("Enter");
  let v = await until(page, form, { button: ["ログイン中…", true] });
  // Enter again while pending sends nothing more.
  await page.locator("#acc-pw").press("Enter");
  const failure = "ログインに失敗しました: <i>メールアドレスまたはパスワードが違います</i>";
  await settle(page, "account_login", { error: failure });
  v = await until(page, form, { error: failure });
  assert.deepEqual(v, { email: "user@example.com", password: "wrong", button: ["ログイン", false], error: failure, update_box: false });
  assert.equal(await count(page, "account_login"), 1);

  await page.locator("#acc-pw").fill("right pass");
  await page.locator("form button[type=submit]").click();
  v = await until(page, form, { button: ["ログイン中…", true], error: null });
  assert.deepEqual((await calls(page, "account_login")).map((c) => c.args), [
    { email: "user@example.com", password: "wrong" },
    { email: "user@example.com", password: "right pass" },
  ]);
  await settle(page, "account_login", { ok: signed_in("<b>user@example.com</b>") });
  await page.locator(".update-box").waitFor();
  const layout = await page.evaluate(() => ({
    label: document.querySelector(".account > .field > .field-label").textContent,
    bold: document.querySelectorAll(".account .field b").length,
    logout: [...document.querySelectorAll(".account > .report-actions button")].map((b) => [b.textContent, b.className]),
    form: !!document.querySelector(".account form"),
  }));
  assert.deepEqual(layout, { label: "<b>user@example.com</b>", bold: 0, logout: [["ログアウト", "ghost"]], form: false });
  await until(page, box, { current: "現在のバージョン v0.1.2" });
  await page.done();
});

test("sign-out asks for the account again and brings back the form with the e-mail kept", async () => {
  const page = await open_account({ account_login: { ok: signed_in() }, account_logout: { defer: true } });
  await page.locator("#acc-email").fill("user@example.com");
  await page.locator("#acc-pw").fill("pass");
  await page.locator("form button[type=submit]").click();
  await page.locator(".update-box").waitFor();

  await page.locator(".account button.ghost").click();
  assert.equal(await count(page, "get_account"), 1, "the account is asked only after the sign-out ended");
  await set_reply(page, "get_account", { ok: signed_out });
  await settle(page, "account_logout", { ok: null });
  await page.locator(".account form").waitFor();
  assert.deepEqual(await form(page), { email: "user@example.com", password: "", button: ["ログイン", false], error: null, update_box: false });
  assert.equal(await count(page, "get_account"), 2);

  // A failed sign-out shows nothing; the fresh record still decides the layout.
  await page.locator("#acc-pw").fill("pass");
  await page.locator("form button[type=submit]").click();
  await page.locator(".update-box").waitFor();
  await set_reply(page, "get_account", { ok: signed_in() });
  await page.locator(".account button.ghost").click();
  await settle(page, "account_logout", { error: "ログアウトに失敗しました" });
  await page.waitForFunction(() => window.__mock.calls_of("get_account").length === 3);
  assert.equal(await page.locator(".account .error").count(), 0);
  assert.equal(await page.locator(".update-box").count(), 1);
  await page.done();
});

test("update box: check finds nothing, then an update; install failure returns to found, success relaunches", async () => {
  const page = await open_account({ get_account: { ok: signed_in() }, [CHECK]: { defer: true }, [INSTALL]: { defer: true } });
  await page.locator(".update-box").waitFor();
  let v = await until(page, box, { current: "現在のバージョン v0.1.2" });
  assert.deepEqual(v, { title: "アプリの更新", current: "現在のバージョン v0.1.2", buttons: [["更新を確認", "", false]], latest: null, error: null });

  const check = () => page.locator(".update-box button").click();
  await check();
  await until(page, box, { buttons: [["確認中…", "", true]] });
  await settle(page, CHECK, { ok: null });
  v = await until(page, box, { latest: "最新版をお使いです" });
  assert.deepEqual(v.buttons, [["更新を確認", "", false]]);
  assert.equal(await page.evaluate(() => window.__zirvUpdate), undefined);

  await check();
  v = await until(page, box, { buttons: [["確認中…", "", true]] });
  assert.equal(v.latest, null);
  await settle(page, CHECK, { ok: update });
  v = await until(page, box, { buttons: [["更新する (v0.2.0)", "primary", false]] });
  assert.deepEqual([v.latest, v.error], [null, null]);
  assert.deepEqual(await page.evaluate(() => window.__zirvUpdate), update);

  await page.locator(".update-box button.primary").click();
  await until(page, box, { buttons: [["更新中…", "", true]] });
  // The box says it installs at the click; the call follows once the updater module has loaded.
  await page.waitForFunction((c) => window.__mock.calls_of(c).length === 1, INSTALL);
  const args = (await calls(page, INSTALL)).map((c) => c.args);
  assert.equal(args.length, 1);
  assert.equal(args[0].rid, 7);
  assert.equal(typeof args[0].onEvent, "number");
  await settle(page, INSTALL, { error: "署名の検証に失敗しました" });
  v = await until(page, box, { error: "署名の検証に失敗しました" });
  assert.deepEqual(v.buttons, [["更新する (v0.2.0)", "primary", false]]);
  assert.equal(await count(page, RESTART), 0);

  await page.locator(".update-box button.primary").click();
  v = await until(page, box, { buttons: [["更新中…", "", true]], error: null });
  await settle(page, INSTALL, { ok: null });
  await page.waitForFunction((c) => window.__mock.calls_of(c).length === 1, RESTART);
  assert.deepEqual((await calls(page, RESTART)).map((c) => c.args), [{}]);
  assert.equal((await calls(page, INSTALL)).at(-1).args.rid, 7);
  await page.done();
});

test("update box: a failed check returns to idle with the text; the found update outlives the box", async () => {
  const page = await open_account({
    get_account: { ok: signed_in() },
    app_version: { error: "no version" },
    [CHECK]: { error: "更新の確認に失敗しました: <b>404</b>" },
  });
  await page.locator(".update-box").waitFor();
  await page.locator(".update-box button").click();
  let v = await until(page, box, { error: "更新の確認に失敗しました: <b>404</b>" });
  assert.deepEqual(v, { title: "アプリの更新", current: null, buttons: [["更新を確認", "", false]], latest: null, error: v.error });
  assert.equal(await page.locator(".update-box .error b").count(), 0);

  await set_reply(page, CHECK, { ok: update });
  await page.locator(".update-box button").click();
  v = await until(page, box, { buttons: [["更新する (v0.2.0)", "primary", false]] });
  assert.equal(v.error, null, "a new check clears the error");

  // Leaving the tab and coming back: the box starts over in idle, the update stays on the window.
  await page.locator(".tabs button", { hasText: "履歴" }).click();
  await page.locator(".tabs button", { hasText: "アカウント" }).click();
  await page.locator(".update-box").waitFor();
  v = await box(page);
  assert.deepEqual([v.buttons, v.latest, v.error], [[["更新を確認", "", false]], null, null]);
  assert.equal(await page.evaluate(() => window.__zirvUpdate.version), "0.2.0");

  // A check that finds nothing leaves the kept update as it was.
  await set_reply(page, CHECK, { ok: null });
  await page.locator(".update-box button").click();
  await until(page, box, { latest: "最新版をお使いです" });
  assert.deepEqual(await page.evaluate(() => window.__zirvUpdate), update);
  await page.done();
});

test("update box: a newer version installed beside this one is offered as a restart, never as an install", async () => {
  const installed = { installed: true, version: "0.10.0", currentVersion: "0.1.2" };
  const page = await open_account({
    get_account: { ok: signed_in() },
    [CHECK]: { ok: installed },
    [RESTART]: { error: "failed to restart: No such file or directory" },
  });
  await page.locator(".update-box").waitFor();
  await page.locator(".update-box button").click();
  let v = await until(page, box, { buttons: [["再起動する (v0.10.0)", "primary", false]] });
  assert.deepEqual([v.latest, v.error], ["新しいバージョンがインストール済みです", null]);
  assert.equal(await page.evaluate(() => window.__zirvUpdate), undefined, "nothing to download is kept");

  // A failed restart says why and offers the restart again; nothing is installed either way.
  await page.locator(".update-box button.primary").click();
  v = await until(page, box, { error: "failed to restart: No such file or directory" });
  assert.deepEqual(v.buttons, [["再起動する (v0.10.0)", "primary", false]]);
  await set_reply(page, RESTART, { ok: null });
  await page.locator(".update-box button.primary").click();
  await page.waitForFunction((c) => window.__mock.calls_of(c).length === 2, RESTART);
  assert.deepEqual((await calls(page, RESTART)).map((c) => c.args), [{}, {}]);
  assert.equal(await count(page, INSTALL), 0);
  await page.done();
});
