// The page's only way to the back end: one wrapper per program command, one listener wrapper per
// event, and the two time stamps the page computes. Nothing else in ui/ touches window.__ZIRV__.
//
// Wrappers pass their arguments on unchanged: no trimming, no checks, no escaping. A failed call
// rejects with the command's error value (a plain text for the program's commands).

function runtime() {
  const rt = globalThis.window?.__ZIRV__;
  if (!rt) throw new Error("ZIRV runtime missing");
  return rt;
}

function call(cmd, args) {
  try {
    return Promise.resolve(runtime().invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// ---- time stamps -------------------------------------------------------------------------------

const pad2 = (n) => String(n).padStart(2, "0");

/** Local time of `date` as YYYYMMDD-HHMMSS. */
export function local_stamp(date = new Date()) {
  return (
    String(date.getFullYear()) +
    pad2(date.getMonth() + 1) +
    pad2(date.getDate()) +
    "-" +
    pad2(date.getHours()) +
    pad2(date.getMinutes()) +
    pad2(date.getSeconds())
  );
}

/** One clock reading as the report's `stamp` (local) and `createdAt` (UTC ISO with ms). */
export function report_times(date = new Date()) {
  return { stamp: local_stamp(date), createdAt: date.toISOString() };
}

// ---- program commands --------------------------------------------------------------------------

export const get_settings = () => call("get_settings", {});
export const update_settings = (settings) => call("update_settings", { settings });
export const history_list = (query = "", limit = 200) => call("history_list", { query, limit });
export const history_delete = (id) => call("history_delete", { id });
export const history_clear = () => call("history_clear", {});
export const history_export_csv = (query = "") =>
  call("history_export_csv", { query, stamp: local_stamp() });
export const get_diagnostics = () => call("get_diagnostics", {});
export function submit_report(report) {
  const { stamp, createdAt } = report_times(new Date());
  return call("submit_report", { report, stamp, createdAt });
}
export const setup_status = () => call("setup_status", {});
export const model_catalog = () => call("model_catalog", {});
export const download_engine = (gpu) => call("download_engine", { gpu });
export const download_model = (model) => call("download_model", { model });
export const ai_test = () => call("ai_test", {});
export const open_url = (url) => call("open_url", { url });
export const app_version = () => call("app_version", {});
export const tray_host_present = () => call("tray_host_present", {});
export const get_account = () => call("get_account", {});
export const account_login = (email, password) => call("account_login", { email, password });
export const account_logout = () => call("account_logout", {});
export const open_account_page = (path) => call("open_account_page", { path });

// ---- framework interfaces, loaded on first use -------------------------------------------------

/** The updater interface: `check()` and `download_and_install(update)`. */
export const load_updater = () => import("./updater.js").then((m) => m.make_updater(call, runtime));
/** The process-control interface: `restart()`. */
export const load_process = () => import("./process.js").then((m) => m.make_process(call));

// ---- events ------------------------------------------------------------------------------------

/**
 * Listens to `event` from any sender; `handler` gets the payload only. Resolves to a stop
 * function that removes the page-side callback and asks the back end to stop delivering.
 */
export async function listen(event, handler) {
  const rt = runtime();
  const callback = rt.transformCallback((envelope) => handler(envelope?.payload));
  let eventId;
  try {
    eventId = await rt.invoke("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callback,
    });
  } catch (e) {
    rt.unregisterCallback(callback);
    throw e;
  }
  return () => {
    rt.unregisterCallback(callback);
    return call("plugin:event|unlisten", { event, eventId });
  };
}

export const on_recording_changed = (h) => listen("recording-changed", h);
export const on_status = (h) => listen("status", h);
export const on_transcription = (h) => listen("transcription", h);
export const on_history_changed = (h) => listen("history-changed", () => h());
export const on_download_progress = (h) => listen("download-progress", h);
export const on_cue = (h) => listen("cue", h);
export const on_audio_level = (h) => listen("audio-level", (x) => h(x ?? 0));

/**
 * Registers several listeners at once (each an `on_*` wrapper with its handler) and returns one
 * function that stops them all. Failures of either step are ignored; a registration that
 * completes after the stop is stopped as soon as it completes.
 */
export function listen_all(pairs) {
  let stopped = false;
  const stops = [];
  for (const [wrapper, handler] of pairs) {
    let pending;
    try {
      pending = Promise.resolve(wrapper(handler));
    } catch {
      continue;
    }
    pending.then(
      (stop) => {
        if (stopped) quietly(stop);
        else stops.push(stop);
      },
      () => {},
    );
  }
  return () => {
    stopped = true;
    for (const stop of stops.splice(0)) quietly(stop);
  };
}

function quietly(stop) {
  try {
    Promise.resolve(stop()).catch(() => {});
  } catch {
    // a listener that cannot be stopped is left as it is
  }
}

// ---- the window ---------------------------------------------------------------------------------

/**
 * Tells a transparent window what its page draws: `element`'s box with its corner radius, or
 * nothing (null). Where no compositing manager runs, the window is cut to that area and leaves the
 * screen while nothing is drawn. A runtime without the call (another host, a test) ignores it.
 */
export function set_drawn_area(element) {
  let area = null;
  if (element) {
    const box = element.getBoundingClientRect();
    const radius = parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0;
    area = {
      x: box.left,
      y: box.top,
      width: box.width,
      height: box.height,
      radius: Math.min(radius, box.width / 2, box.height / 2),
    };
  }
  try {
    globalThis.window?.__ZIRV__?.setDrawnArea?.(area);
  } catch {
    // the window keeps its last shape
  }
}
