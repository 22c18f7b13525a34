import { useLayoutEffect, useRef, useState } from "preact/hooks";
import {
  history_clear,
  history_delete,
  history_export_csv,
  history_list,
  listen_all,
  on_history_changed,
} from "../bridge/index.js";
import { error_text } from "../format.js";

const LIMIT = 200;
const DEBOUNCE_MS = 200;
const COPIED_MS = 1200;
const NOTICE_MS = 8000;

export function HistoryPanel({ t }) {
  const [rows, setRows] = useState([]);
  const [query, setQuery] = useState("");
  const [error, setError] = useState("");
  const [exported, setExported] = useState(null);
  const [copied, setCopied] = useState(null);

  const alive = useRef(true);
  const current_query = useRef("");
  current_query.current = query;
  const timers = useRef(new Set());
  const sent = useRef(0);

  const later = (fn, ms) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      if (alive.current) fn();
    }, ms);
    timers.current.add(id);
    return id;
  };
  const fail = (e) => alive.current && setError(error_text(e));

  function load(text) {
    // Only the reply to the latest request is shown: a slow reply to an older search must not
    // replace the rows of the text now in the box.
    const seq = ++sent.current;
    history_list(text, LIMIT).then(
      (reply) => {
        if (!alive.current || seq !== sent.current) return;
        setRows(Array.isArray(reply) ? reply : []);
        setError("");
      },
      (e) => {
        if (seq === sent.current) fail(e);
      },
    );
  }

  // One subscription for the panel's whole life; it reads the search text current at each event,
  // so no event can fall between an old and a new subscription. Layout effects run as soon as the
  // panel is drawn, so the subscription and the debounce timers start at once, not a frame later.
  useLayoutEffect(() => {
    const stop = listen_all([[on_history_changed, () => alive.current && load(current_query.current)]]);
    return () => {
      alive.current = false;
      stop();
      for (const id of timers.current) clearTimeout(id);
      timers.current.clear();
    };
  }, []);

  // The first load too waits for the debounce.
  useLayoutEffect(() => {
    const id = later(() => load(current_query.current), DEBOUNCE_MS);
    return () => {
      clearTimeout(id);
      timers.current.delete(id);
    };
  }, [query]);

  function copy(row) {
    let writing;
    try {
      writing = Promise.resolve(navigator.clipboard.writeText(String(row.text ?? "")));
    } catch (e) {
      writing = Promise.reject(e);
    }
    writing.then(
      () => {
        if (!alive.current) return;
        setCopied(row.id);
        later(() => setCopied((c) => (c === row.id ? null : c)), COPIED_MS);
      },
      fail,
    );
  }

  function remove(id) {
    history_delete(id).then(
      () => alive.current && setRows((rs) => rs.filter((r) => r.id !== id)),
      fail,
    );
  }

  function export_csv() {
    history_export_csv(query).then(
      (path) => {
        if (!alive.current) return;
        setExported(String(path ?? ""));
        later(() => setExported(null), NOTICE_MS);
      },
      fail,
    );
  }

  function clear_all() {
    if (!window.confirm(t("history_confirm_clear"))) return;
    history_clear().then(() => alive.current && setRows([]), fail);
  }

  const none = rows.length === 0;

  return (
    <div class="panel history">
      <div class="history-bar">
        <input
          type="search"
          class="search"
          placeholder={t("history_search")}
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
        />
        <button type="button" class="export" disabled={none} onClick={export_csv}>
          {t("history_export")}
        </button>
        <button type="button" class="danger" disabled={none} onClick={clear_all}>
          {t("history_clear")}
        </button>
      </div>
      {exported !== null && <p class="notice small">{`${t("history_exported")}: ${exported}`}</p>}
      {error && <p class="error small">{`${t("history_error")}: ${error}`}</p>}
      {none ? (
        <p class="muted">{query !== "" ? t("history_no_match") : t("history_empty")}</p>
      ) : (
        <ul class="history-list">
          {rows.map((row) => (
            <li class="history-item" key={row.id}>
              <div class="history-meta">
                <span>{row.created_at}</span>
                {row.app ? <span class="app-chip">{row.app}</span> : null}
              </div>
              <div class="history-text">{row.text}</div>
              <div class="history-actions">
                <button type="button" class="copy" onClick={() => copy(row)}>
                  {copied === row.id ? t("history_copied") : t("history_copy")}
                </button>
                <button type="button" class="ghost" onClick={() => remove(row.id)}>
                  {t("history_delete")}
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
