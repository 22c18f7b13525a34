import { useEffect, useRef, useState } from "preact/hooks";
import {
  download_engine,
  download_model,
  get_settings,
  listen_all,
  model_catalog,
  on_download_progress,
  setup_status,
} from "../bridge/index.js";
import { error_text, mb } from "../format.js";

export function SetupPanel({ t, onReady, onSaved }) {
  const [status, setStatus] = useState(null);
  const [catalog, setCatalog] = useState([]);
  const [progress, setProgress] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // Replies that come after the panel was discarded change nothing.
  const alive = useRef(true);

  async function load() {
    try {
      const [s, c] = await Promise.all([setup_status(), model_catalog()]);
      if (!alive.current) return null;
      setStatus(s);
      setCatalog(Array.isArray(c) ? c : []);
      return s;
    } catch (e) {
      if (alive.current) setError(error_text(e));
      return null;
    }
  }

  useEffect(() => {
    load();
    const stop = listen_all([[on_download_progress, (p) => alive.current && setProgress(p ?? null)]]);
    return () => {
      alive.current = false;
      stop();
    };
  }, []);

  // The progress box and the error line sit below the steps, out of sight in a small window: the
  // first progress record and every new error are brought into view, or a click would seem to
  // do nothing but grey the buttons out for a while.
  const progress_box = useRef(null);
  const error_line = useRef(null);
  const showing_progress = progress !== null;
  useEffect(() => {
    if (showing_progress) progress_box.current?.scrollIntoView({ block: "nearest" });
  }, [showing_progress]);
  useEffect(() => {
    if (error) error_line.current?.scrollIntoView({ block: "nearest" });
  }, [error]);

  async function download(send, is_model) {
    setBusy(true);
    setError("");
    try {
      await send();
    } catch (e) {
      if (alive.current) {
        setError(error_text(e));
        setBusy(false);
      }
      return;
    }
    // The back end may have selected and saved the new model: take its record afresh so that a
    // later save from the page does not put the old model back. Done even when the panel is gone.
    const fresh = is_model
      ? get_settings().then(
          (rec) => onSaved?.(rec),
          (e) => console.error("get_settings:", e),
        )
      : Promise.resolve();
    if (!alive.current) return;
    setProgress(null);
    const [s] = await Promise.all([load(), fresh]);
    if (!alive.current) return;
    setBusy(false);
    if (s?.engine_ready && s?.model_ready) onReady?.();
  }

  if (!status) return <p class="muted">{t("loading")}</p>;

  const engine = status.engine_ready === true;
  const gpu = status.gpu_ready === true;
  const model = status.model_ready === true;
  // A build offers only the engine archives whose digest it carries; without one the engine is
  // built from source, and the card says so.
  const offers_cpu = status.engine_downloads?.cpu !== false;
  const offers_gpu = status.engine_downloads?.gpu !== false;
  const percent = Math.min(100, Math.max(0, Number(progress?.percent) || 0));

  return (
    <div class="panel setup">
      <h2 class="setup-title">{t("setup_title")}</h2>
      <p class="muted small">{t("setup_intro")}</p>

      <div class="setup-step card" data-step="engine">
        <div class="setup-step-head">
          <span class={engine ? "badge ok" : "badge"}>{engine ? "✓" : "1"}</span>
          <div>
            <div class="setup-step-title">{t("setup_engine")}</div>
            <div class="field-note">
              {engine && gpu
                ? t("setup_engine_gpu_ready")
                : engine
                  ? t("setup_engine_cpu_ready")
                  : t("setup_engine_note")}
            </div>
          </div>
        </div>
        {!engine && !offers_cpu && (
          <div class="setup-actions">
            <p class="field-note engine-source">{t("setup_engine_from_source")}</p>
          </div>
        )}
        {!engine && offers_cpu && (
          <div class="setup-actions">
            <button type="button" class="primary" disabled={busy} onClick={() => download(() => download_engine(false), false)}>
              {t("setup_get_cpu")}
            </button>
          </div>
        )}
        {engine && !gpu && offers_gpu && (
          <div class="setup-actions">
            <button type="button" disabled={busy} onClick={() => download(() => download_engine(true), false)}>
              {t("setup_get_gpu")}
            </button>
            <div class="field-note">{t("setup_gpu_note")}</div>
          </div>
        )}
      </div>

      <div class="setup-step card" data-step="model">
        <div class="setup-step-head">
          <span class={model ? "badge ok" : "badge"}>{model ? "✓" : "2"}</span>
          <div>
            <div class="setup-step-title">{t("setup_model")}</div>
            <div class="field-note">{t("setup_model_note")}</div>
          </div>
        </div>
        <ul class="model-list">
          {catalog.map((entry) => (
            <li key={entry.name}>
              <span class="model-label">{entry.label}</span>
              <span class="field-note">{"約 " + entry.size_mb + " MB"}</span>
              {entry.installed ? (
                <span class="tag">{t("setup_installed")}</span>
              ) : (
                <button type="button" disabled={busy} onClick={() => download(() => download_model(entry.name), true)}>
                  {t("setup_download")}
                </button>
              )}
            </li>
          ))}
        </ul>
      </div>

      {progress && (
        <div class="progress-box card" ref={progress_box}>
          <div class="progress-label">
            {progress.label}
            {" — "}
            {percent}%
            {progress.total > 0 && (
              <span class="field-note">{" " + mb(progress.received) + " / " + mb(progress.total) + " MB"}</span>
            )}
          </div>
          <div class="progress-track">
            <div class="progress-bar" style={{ width: percent + "%" }} />
          </div>
        </div>
      )}

      {error && (
        <p class="error small" ref={error_line}>
          {error}
        </p>
      )}

      <p class="muted small privacy-note">{t("setup_license_note")}</p>
    </div>
  );
}
