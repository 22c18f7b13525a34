// Runs the built page (dist/) in Debian's headless Chromium against a mock of the runtime that the
// desktop shell injects. The mock answers each command from a table of replies, can hold a reply
// back until the test settles it, records every call with its arguments and emits events.

import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../dist");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const file = path.join(dist, url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname));
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function watch(page) {
  page.logs = [];
  page.on("console", (m) => page.logs.push({ type: m.type(), text: m.text() }));
  page.on("pageerror", (e) => page.logs.push({ type: "pageerror", text: String(e) }));
}

// Installed into the page before any of its scripts run. The replies (and any further set-up
// script) come in the address's query, which the page itself never reads.
function install_mock() {
  const config = new URLSearchParams(location.search).get("mock");
  if (!config) return;
  const { replies, init } = JSON.parse(config);
  if (init) new Function(init)();
  const callbacks = new Map();
  const listeners = new Map();
  const pending = [];
  let next_id = 1;
  const mock = {
    replies,
    calls: [],
    console: [],
    drawn: [], // what the page told its window it draws, in order
    calls_of(cmd) {
      return this.calls.filter((c) => c.cmd === cmd);
    },
    listening(event) {
      return [...listeners.values()].filter((l) => l.event === event && callbacks.has(l.handler)).length;
    },
    emit(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
    pending(cmd) {
      return pending.filter((p) => p.cmd === cmd).length;
    },
    settle(cmd, reply) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error("nothing pending for " + cmd);
      const [p] = pending.splice(i, 1);
      if ("error" in reply) p.reject(reply.error);
      else p.resolve(reply.ok ?? null);
    },
  };
  window.__mock = mock;
  window.__ZIRV__ = {
    invoke(cmd, args) {
      mock.calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      if (cmd === "plugin:event|listen") {
        const id = next_id++;
        listeners.set(id, { event: args.event, handler: args.handler, target: args.target });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(args.eventId);
        return Promise.resolve(null);
      }
      const reply = mock.replies[cmd];
      if (reply && reply.defer) return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
      if (reply && "error" in reply) return Promise.reject(reply.error);
      return Promise.resolve(reply ? (reply.ok ?? null) : null);
    },
    transformCallback(fn) {
      const id = next_id++;
      callbacks.set(id, fn);
      return id;
    },
    setDrawnArea(area) {
      mock.drawn.push(area === null ? null : JSON.parse(JSON.stringify(area)));
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
}

export const chromium_args = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Starts the server and the browser; `close()` ends both. */
export async function start() {
  const server = await serve();
  // Playwright gives the browser a fresh profile folder of its own (--user-data-dir).
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromium_args,
  });
  let reused = null;
  const base = `http://127.0.0.1:${server.address().port}/index.html`;
  return {
    base,
    browser,
    /**
     * Opens the page (with `hash`) against a mock answering from `replies` (command → {ok} |
     * {error} | {defer: true}). `init` runs in the page before its scripts; `clock` installs a fake
     * clock (timers and animation frames move only when the test says so).
     */
    async open({ replies = {}, hash = "", scale = 1, dark = false, init = null, clock = false, size = null } = {}) {
      const viewport = size ?? (hash === "#hud" ? { width: 120, height: 30 } : { width: 760, height: 680 });
      let page;
      if (scale !== 1 || clock) {
        // A page of its own: a pixel ratio is fixed per context, a fake clock per page.
        const context = await browser.newContext({ viewport, deviceScaleFactor: scale });
        page = await context.newPage();
        page.done = () => context.close();
        if (clock) {
          // Paused: time moves only by runFor, so timers and frames are exact. The installed clock
          // runs until it is paused, and pausing cannot go back in time: the pause lies far enough
          // ahead for a slow machine.
          await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
          await page.clock.pauseAt(new Date("2026-01-01T00:00:30Z"));
        }
        await page.addInitScript(install_mock);
        watch(page);
      } else {
        // Opening a page is slow on a busy machine; one page is navigated afresh instead.
        if (!reused) {
          reused = await (await browser.newContext()).newPage();
          await reused.addInitScript(install_mock);
          watch(reused);
        }
        page = reused;
        page.done = () => page.goto("about:blank");
        await page.setViewportSize(viewport);
      }
      page.logs.length = 0;
      await page.emulateMedia({ colorScheme: dark ? "dark" : "light" });
      const config = encodeURIComponent(JSON.stringify({ replies, init: init ? `(${init})()` : null }));
      await page.goto(`${base}?mock=${config}${hash}`);
      return page;
    },
    async close() {
      await browser.close();
      server.close();
    },
  };
}

export const mock = (page, fn, ...args) => page.evaluate(fn, ...args);
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
/**
 * Settles the oldest pending call of `cmd` with `reply`. The page may make the call a moment after
 * whatever led to it (a module loaded on demand, a chain of promises), so this waits for it first.
 */
export async function settle(page, cmd, reply) {
  const deadline = Date.now() + 10000;
  while (!(await page.evaluate((c) => window.__mock.pending(c) > 0, cmd))) {
    if (Date.now() > deadline) throw new Error("no call of " + cmd + " to settle");
    await new Promise((r) => setTimeout(r, 10));
  }
  return page.evaluate(([c, r]) => window.__mock.settle(c, r), [cmd, reply]);
}
export const calls = (page, cmd) => page.evaluate((c) => window.__mock.calls_of(c), cmd);
export const listening = (page, event) =>
  page.waitForFunction((e) => window.__mock.listening(e) > 0, event);

/** A whole settings record as the back end sends it. */
export function settings(over = {}) {
  return {
    hotkey: "AltRight",
    mode: "hold",
    language: "ja",
    model: "small",
    dictionary: "",
    launch_at_login: false,
    theme: "dark",
    ui_language: "ja",
    sound_feedback: true,
    auto_enter: false,
    restore_clipboard: true,
    ai: {
      enabled: false,
      provider: "openai",
      base_url: "",
      model: "",
      presets: [],
      active_preset: "",
      system_prompt: "",
      api_key: "",
    },
    replacements: [],
    ...over,
  };
}

export const ready = { engine_ready: true, gpu_ready: false, model_ready: true, model: "small", installed_models: ["small"] };
