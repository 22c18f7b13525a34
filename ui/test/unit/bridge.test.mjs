import { test } from "node:test";
import assert from "node:assert/strict";
import * as bridge from "../../src/bridge/index.js";

// A stand-in for the shell's runtime that records calls and can fail a listen.
function fake_runtime({ fail_listen = false, listen_delay = null } = {}) {
  const rt = {
    calls: [],
    event_ids: [],
    callbacks: new Map(),
    next: 1,
    invoke(cmd, args) {
      rt.calls.push({ cmd, args });
      if (cmd === "plugin:event|listen") {
        if (fail_listen) return Promise.reject("no events");
        const id = 100 + rt.next++;
        rt.event_ids.push(id);
        return listen_delay ? listen_delay.then(() => id) : Promise.resolve(id);
      }
      return Promise.resolve(null);
    },
    transformCallback(fn) {
      const id = rt.next++;
      rt.callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      rt.callbacks.delete(id);
    },
  };
  globalThis.window = { __ZIRV__: rt };
  return rt;
}

test("local_stamp pads every part but the year", () => {
  // TZ is fixed to Asia/Tokyo by the test script.
  const cases = [
    [new Date(2026, 0, 2, 3, 4, 5), "20260102-030405"],
    [new Date(2026, 11, 31, 23, 59, 59, 900), "20261231-235959"],
    [new Date(999, 8, 9, 0, 0, 0), "9990909-000000"],
  ];
  for (const [date, want] of cases) assert.equal(bridge.local_stamp(date), want);
});

test("report_times names one instant in local time and in UTC", () => {
  const at = new Date(2026, 11, 31, 23, 59, 59, 900); // local, 14:59:59.900 UTC
  assert.deepEqual(bridge.report_times(at), { stamp: "20261231-235959", createdAt: "2026-12-31T14:59:59.900Z" });
  const early = new Date(2026, 0, 1, 8, 30, 5, 7); // the UTC date is the day before
  assert.deepEqual(bridge.report_times(early), { stamp: "20260101-083005", createdAt: "2025-12-31T23:30:05.007Z" });
});

test("each command wrapper sends its name and arguments unchanged", async () => {
  const rt = fake_runtime();
  const record = { hotkey: " F9 ", theme: "light" };
  const report = { message: " <b>x</b> ", steps: "", email: "", include_diagnostics: true };
  const cases = [
    [() => bridge.get_settings(), "get_settings", {}],
    [() => bridge.update_settings(record), "update_settings", { settings: record }],
    [() => bridge.history_list(), "history_list", { query: "", limit: 200 }],
    [() => bridge.history_list("50%_off "), "history_list", { query: "50%_off ", limit: 200 }],
    [() => bridge.history_delete(42), "history_delete", { id: 42 }],
    [() => bridge.history_clear(), "history_clear", {}],
    [() => bridge.get_diagnostics(), "get_diagnostics", {}],
    [() => bridge.setup_status(), "setup_status", {}],
    [() => bridge.model_catalog(), "model_catalog", {}],
    [() => bridge.download_engine(false), "download_engine", { gpu: false }],
    [() => bridge.download_engine(true), "download_engine", { gpu: true }],
    [() => bridge.download_model("small"), "download_model", { model: "small" }],
    [() => bridge.ai_test(), "ai_test", {}],
    [() => bridge.open_url("https://example.com/"), "open_url", { url: "https://example.com/" }],
    [() => bridge.app_version(), "app_version", {}],
    [() => bridge.get_account(), "get_account", {}],
    [() => bridge.account_login(" a@b ", "pw "), "account_login", { email: " a@b ", password: "pw " }],
    [() => bridge.account_logout(), "account_logout", {}],
    [() => bridge.open_account_page("/dashboard"), "open_account_page", { path: "/dashboard" }],
  ];
  for (const [run, cmd, args] of cases) {
    rt.calls.length = 0;
    await run();
    assert.deepEqual(rt.calls, [{ cmd, args }], cmd);
  }

  rt.calls.length = 0;
  await bridge.history_export_csv("");
  assert.equal(rt.calls[0].cmd, "history_export_csv");
  assert.equal(rt.calls[0].args.query, "");
  assert.match(rt.calls[0].args.stamp, /^\d{8}-\d{6}$/);

  rt.calls.length = 0;
  await bridge.submit_report(report);
  const sent = rt.calls[0].args;
  assert.equal(rt.calls[0].cmd, "submit_report");
  assert.equal(sent.report, report);
  assert.equal(bridge.local_stamp(new Date(sent.createdAt)), sent.stamp);
});

test("a failed command rejects with the command's text", async () => {
  const rt = fake_runtime();
  rt.invoke = () => Promise.reject("モデルがありません");
  await assert.rejects(bridge.setup_status(), (e) => e === "モデルがありません");
  globalThis.window = {};
  await assert.rejects(bridge.get_settings());
});

test("listen hands over the payload only and stops delivery with unlisten", async () => {
  const rt = fake_runtime();
  const got = [];
  const stop = await bridge.listen("status", (p) => got.push(p));
  const listen = rt.calls.find((c) => c.cmd === "plugin:event|listen");
  assert.deepEqual(listen.args.target, { kind: "Any" });
  assert.equal(listen.args.event, "status");
  rt.callbacks.get(listen.args.handler)({ event: "status", id: 1, payload: "認識中…" });
  assert.deepEqual(got, ["認識中…"]);

  await stop();
  assert.equal(rt.callbacks.has(listen.args.handler), false);
  const unlisten = rt.calls.find((c) => c.cmd === "plugin:event|unlisten");
  assert.deepEqual(unlisten.args, { event: "status", eventId: rt.event_ids[0] });
});

test("payload rules of the event wrappers", async () => {
  const rt = fake_runtime();
  const levels = [];
  const pings = [];
  await bridge.on_audio_level((x) => levels.push(x));
  await bridge.on_history_changed((...args) => pings.push(args));
  const handler = (event) =>
    rt.callbacks.get(rt.calls.find((c) => c.args?.event === event).args.handler);
  handler("audio-level")({ payload: null });
  handler("audio-level")({ payload: 0.25 });
  handler("history-changed")({ payload: { ignored: true } });
  assert.deepEqual(levels, [0, 0.25]);
  assert.deepEqual(pings, [[]]);
});

test("a failed listen leaves no callback behind", async () => {
  const rt = fake_runtime({ fail_listen: true });
  await assert.rejects(bridge.listen("cue", () => {}));
  assert.equal(rt.callbacks.size, 0);
});

test("listen_all stops registrations that complete after the stop, and ignores failures", async () => {
  let open;
  const gate = new Promise((r) => (open = r));
  const rt = fake_runtime({ listen_delay: gate });
  const stop = bridge.listen_all([
    [bridge.on_status, () => {}],
    [bridge.on_cue, () => {}],
    [() => Promise.reject("broken"), () => {}],
    [
      () => {
        throw new Error("broken too");
      },
      () => {},
    ],
  ]);
  stop();
  assert.equal(rt.callbacks.size, 2); // still registering
  open();
  await new Promise((r) => setTimeout(r, 0));
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(rt.callbacks.size, 0);
  const unlistened = rt.calls.filter((c) => c.cmd === "plugin:event|unlisten").map((c) => c.args.event);
  assert.deepEqual(unlistened.sort(), ["cue", "status"]);
});

test("the updater and process interfaces send the framework's commands", async () => {
  const rt = fake_runtime();
  rt.invoke = (cmd, args) => {
    rt.calls.push({ cmd, args });
    return Promise.resolve(cmd === "plugin:updater|check" ? { rid: 7, version: "0.2.0" } : null);
  };
  const updater = await bridge.load_updater();
  assert.deepEqual(await updater.check(), { rid: 7, version: "0.2.0" });
  await updater.download_and_install({ rid: 7 });
  const install = rt.calls.find((c) => c.cmd === "plugin:updater|download_and_install");
  assert.equal(install.args.rid, 7);
  assert.equal(rt.callbacks.size, 0, "the progress channel is dropped when the call ends");
  await (await bridge.load_process()).restart();
  assert.deepEqual(rt.calls.at(-1), { cmd: "plugin:process|restart", args: {} });
});
