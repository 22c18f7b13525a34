import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, emit, ready, settings, settle, start } from "./harness.mjs";

let env;
before(async () => {
  env = await start();
});
after(() => env?.close());

const entries = [
  { id: 3, text: "一行目\n二行目", app: "code", created_at: "2026-01-02 10:00:00" },
  { id: 2, text: "<b>太字</b>", app: "", created_at: "2026-01-01 09:00:00" },
  { id: 1, text: "三つ目", app: "firefox", created_at: "2026-01-01 08:00:00" },
];

// The web view's clipboard and confirmation dialog, answered by the test.
function page_services() {
  window.__copied = [];
  window.__clip_error = null;
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: (text) => {
        if (window.__clip_error) return Promise.reject(window.__clip_error);
        window.__copied.push(text);
        return Promise.resolve();
      },
    },
  });
  window.__asked = [];
  window.__answer = false;
  window.confirm = (message) => {
    window.__asked.push(message);
    return window.__answer;
  };
}

// The page's clock is paused: timers move only by runFor.
async function open_history(list = { ok: entries }, replies = {}) {
  const page = await env.open({
    clock: true,
    init: page_services,
    replies: { setup_status: { ok: ready }, get_settings: { ok: settings() }, history_list: list, ...replies },
  });
  await page.locator(".tabs button", { hasText: "履歴" }).click();
  await page.locator(".history").waitFor();
  return page;
}
const loaded = async (page) => {
  await page.clock.runFor(200);
  await page.locator(".history-item").first().waitFor();
};

const view = (page) =>
  page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    return {
      empty: q(".history > p.muted")?.textContent ?? null,
      export: q(".history-bar button:not(.danger)").disabled,
      clear: q(".history-bar button.danger").disabled,
      notice: q(".history .notice.small")?.textContent ?? null,
      error: q(".history .error.small")?.textContent ?? null,
      rows: [...document.querySelectorAll(".history-item")].map((li) => [
        li.querySelector(".history-meta").textContent,
        li.querySelector(".app-chip")?.textContent ?? null,
        li.querySelector(".history-text").innerText,
        [...li.querySelectorAll(".history-actions button")].map((b) => b.textContent).join("|"),
      ]),
    };
  });
const set_reply = (page, reply) => page.evaluate((r) => (window.__mock.replies.history_list = r), reply);
const list_args = async (page) => (await calls(page, "history_list")).map((c) => c.args);
const type = (page, text) => page.locator(".search").pressSequentially(text);

test("the first load comes 200 ms after opening; rows are shown as text with their meta line", async () => {
  const page = await open_history();
  const before = await view(page);
  assert.deepEqual(before, { empty: "まだ履歴はありません。ホットキーを長押しして話すとここに残ります（音声は保存されません）。", export: true, clear: true, notice: null, error: null, rows: [] });
  assert.equal(await page.locator(".search").getAttribute("placeholder"), "履歴を検索（本文・アプリ名）");
  await page.clock.runFor(199);
  assert.deepEqual(await list_args(page), []);
  await loaded(page);
  assert.deepEqual(await list_args(page), [{ query: "", limit: 200 }]);
  const v = await view(page);
  assert.deepEqual([v.empty, v.export, v.clear], [null, false, false]);
  assert.deepEqual(v.rows, [
    ["2026-01-02 10:00:00code", "code", "一行目\n二行目", "コピー|削除"],
    ["2026-01-01 09:00:00", null, "<b>太字</b>", "コピー|削除"],
    ["2026-01-01 08:00:00firefox", "firefox", "三つ目", "コピー|削除"],
  ]);
  assert.equal(await page.locator(".history-text b").count(), 0);
  await page.done();
});

test("typing is debounced; history-changed reloads at once with the current search", async () => {
  const page = await open_history();
  await loaded(page);
  await type(page, "a");
  await page.clock.runFor(150);
  await type(page, "b");
  await page.clock.runFor(199);
  assert.equal((await list_args(page)).length, 1, "a burst of typing waits");
  await page.clock.runFor(1);
  assert.deepEqual((await list_args(page)).at(-1), { query: "ab", limit: 200 });

  await emit(page, "history-changed", null);
  assert.deepEqual(await list_args(page), [
    { query: "", limit: 200 },
    { query: "ab", limit: 200 },
    { query: "ab", limit: 200 },
  ]);
  // An event while a debounce waits loads the text typed so far; the timer still runs.
  await type(page, " %_");
  await emit(page, "history-changed", { ignored: true });
  assert.deepEqual((await list_args(page)).at(-1), { query: "ab %_", limit: 200 });
  await page.clock.runFor(200);
  assert.deepEqual((await list_args(page)).slice(3), [
    { query: "ab %_", limit: 200 },
    { query: "ab %_", limit: 200 },
  ]);
  const listens = (await calls(page, "plugin:event|listen")).filter((c) => c.args.event === "history-changed");
  assert.equal(listens.length, 1, "one subscription for the panel's life");
  await page.done();
});

test("the empty texts and the disabled bar buttons", async () => {
  const page = await open_history({ ok: [] });
  const cases = [
    ["", "まだ履歴はありません。ホットキーを長押しして話すとここに残ります（音声は保存されません）。"],
    ["zz", "一致する履歴はありません。"],
    ["  ", "一致する履歴はありません。"],
  ];
  for (const [query, want] of cases) {
    await page.locator(".search").fill(query);
    await page.clock.runFor(200);
    const v = await view(page);
    assert.deepEqual([v.empty, v.export, v.clear], [want, true, true], JSON.stringify(query));
  }
  await page.done();
});

test("copy marks its row for 1.2 s; another copy moves the mark at once", async () => {
  const page = await open_history();
  await loaded(page);
  const captions = async () => (await view(page)).rows.map((r) => r[3]);
  const copy = (i) => page.locator(".history-item").nth(i).getByRole("button", { name: /^コピー/ }).click();
  await copy(0);
  assert.deepEqual(await page.evaluate(() => window.__copied), ["一行目\n二行目"]);
  assert.deepEqual(await captions(), ["コピーしました|削除", "コピー|削除", "コピー|削除"]);
  await page.clock.runFor(600);
  await copy(1);
  assert.deepEqual(await captions(), ["コピー|削除", "コピーしました|削除", "コピー|削除"]);
  await page.clock.runFor(600);
  assert.deepEqual(await captions(), ["コピー|削除", "コピーしました|削除", "コピー|削除"], "the first timer leaves the newer mark");
  await page.clock.runFor(599);
  assert.equal((await captions())[1], "コピーしました|削除");
  await page.clock.runFor(1);
  assert.deepEqual(await captions(), ["コピー|削除", "コピー|削除", "コピー|削除"]);

  await page.evaluate(() => (window.__clip_error = "書き込めません"));
  await copy(2);
  const v = await view(page);
  assert.equal(v.error, "履歴エラー: 書き込めません");
  assert.equal(v.rows[2][3], "コピー|削除");
  await page.done();
});

test("delete drops the row in place; failures keep the row and show the error", async () => {
  const page = await open_history(undefined, { history_delete: { defer: true } });
  await loaded(page);
  const del = (i) => page.locator(".history-item").nth(i).getByRole("button", { name: "削除" }).click();
  await del(1);
  assert.deepEqual((await calls(page, "history_delete")).map((c) => c.args), [{ id: 2 }]);
  await settle(page, "history_delete", { ok: null });
  assert.deepEqual((await view(page)).rows.map((r) => r[2]), ["一行目\n二行目", "三つ目"]);
  await del(0);
  await settle(page, "history_delete", { error: "削除に失敗: database is locked" });
  const v = await view(page);
  assert.deepEqual(v.rows.map((r) => r[2]), ["一行目\n二行目", "三つ目"]);
  assert.equal(v.error, "履歴エラー: 削除に失敗: database is locked");
  assert.equal((await list_args(page)).length, 1, "no reload");
  await page.done();
});

test("delete all asks first and empties the list; a failure keeps it", async () => {
  const page = await open_history(undefined, { history_clear: { defer: true } });
  await loaded(page);
  const clear = () => page.getByRole("button", { name: "全削除" }).click();
  await clear();
  assert.deepEqual(await page.evaluate(() => window.__asked), ["履歴をすべて削除します。よろしいですか？"]);
  assert.equal((await calls(page, "history_clear")).length, 0, "cancelled");
  await page.evaluate(() => (window.__answer = true));
  await clear();
  await settle(page, "history_clear", { error: "全削除に失敗: disk I/O error" });
  let v = await view(page);
  assert.equal(v.rows.length, 3);
  assert.equal(v.error, "履歴エラー: 全削除に失敗: disk I/O error");
  // With a search that shows some rows, delete all still empties the whole list.
  await type(page, "三");
  await clear();
  assert.deepEqual((await calls(page, "history_clear")).at(-1).args, {});
  await settle(page, "history_clear", { ok: null });
  v = await view(page);
  assert.deepEqual([v.rows, v.empty, v.export, v.clear], [[], "一致する履歴はありません。", true, true]);
  await page.done();
});

test("export shows the path for 8 s; a failure shows the error", async () => {
  const page = await open_history(undefined, { history_export_csv: { ok: "/home/u/.zirv/exports/history-20260101-090001.csv" } });
  await loaded(page);
  await page.locator(".search").fill("会議");
  await page.getByRole("button", { name: "CSV書き出し" }).click();
  const [args] = (await calls(page, "history_export_csv")).map((c) => c.args);
  assert.equal(args.query, "会議");
  assert.match(args.stamp, /^20260101-0900\d\d$/);
  assert.equal((await view(page)).notice, "保存しました: /home/u/.zirv/exports/history-20260101-090001.csv");
  await page.clock.runFor(7999);
  assert.notEqual((await view(page)).notice, null);
  await page.clock.runFor(1);
  assert.equal((await view(page)).notice, null);

  await page.evaluate(() => (window.__mock.replies.history_export_csv = { error: "書き出しに失敗: permission denied" }));
  await page.getByRole("button", { name: "CSV書き出し" }).click();
  const v = await view(page);
  assert.deepEqual([v.notice, v.error], [null, "履歴エラー: 書き出しに失敗: permission denied"]);
  await page.done();
});

test("the error line stays until a load succeeds; a failed load keeps the rows", async () => {
  const page = await open_history();
  await loaded(page);
  await set_reply(page, { error: "履歴を読めません: no such table" });
  await emit(page, "history-changed", null);
  let v = await view(page);
  assert.deepEqual([v.error, v.rows.length], ["履歴エラー: 履歴を読めません: no such table", 3]);
  // A successful copy leaves it standing.
  await page.locator(".history-item").first().getByRole("button", { name: "コピー" }).click();
  assert.equal((await view(page)).error, "履歴エラー: 履歴を読めません: no such table");
  await set_reply(page, { ok: entries.slice(1) });
  await emit(page, "history-changed", null);
  v = await view(page);
  assert.deepEqual([v.error, v.rows.length], [null, 2]);
  await page.done();
});

test("a slow reply to an older search does not replace the rows of a newer one", async () => {
  const page = await open_history({ defer: true });
  await type(page, "old");
  await page.clock.runFor(200);
  await set_reply(page, { ok: [entries[2]] });
  await type(page, "er");
  await page.clock.runFor(200);
  // Two requests were made; the first still waits.
  assert.deepEqual((await list_args(page)).map((a) => a.query), ["old", "older"]);
  await page.locator(".history-item").first().waitFor();
  await settle(page, "history_list", { ok: entries });
  assert.deepEqual((await view(page)).rows.map((r) => r[2]), ["三つ目"]);
  await page.done();
});
