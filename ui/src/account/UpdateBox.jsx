import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { app_version, load_process, load_updater } from "../bridge/index.js";
import { error_text } from "../format.js";

// The update found by the last successful check lives on the window, not in the box: the box is
// drawn anew on every opening of the tab, the found update outlives it.
const kept = () => globalThis.window?.__zirvUpdate;
const keep = (update) => {
  window.__zirvUpdate = update;
};

/**
 * Version, update check, and download-install-relaunch of a found update. When a newer version
 * than this one is installed already (put in place while this one ran), the check says so and
 * offers the restart that starts it, never an older update.
 */
export function UpdateBox({ t }) {
  const [phase, setPhase] = useState("idle");
  const [newVersion, setNewVersion] = useState("");
  const [current, setCurrent] = useState("");
  const [error, setError] = useState("");
  const alive = useRef(true);

  useLayoutEffect(() => {
    app_version().then(
      (v) => alive.current && setCurrent(typeof v === "string" ? v : ""),
      () => {},
    );
    return () => {
      alive.current = false;
    };
  }, []);

  function check() {
    setPhase("checking");
    setError("");
    load_updater()
      .then((updater) => updater.check())
      .then(
        (update) => {
          const installed = update?.installed === true;
          if (update && !installed) keep(update);
          if (!alive.current) return;
          if (installed) {
            setNewVersion(String(update.version ?? ""));
            setPhase("installed");
          } else if (update) {
            setNewVersion(String(update.version ?? ""));
            setPhase("found");
          } else {
            setPhase("none");
          }
        },
        (e) => {
          if (!alive.current) return;
          setError(error_text(e));
          setPhase("idle");
        },
      );
  }

  function install() {
    setPhase("installing");
    setError("");
    load_updater()
      .then((updater) => updater.download_and_install(kept()))
      .then(() => load_process())
      .then((process) => process.restart())
      .catch((e) => {
        if (!alive.current) return;
        setError(error_text(e));
        setPhase("found");
      });
  }

  function restart() {
    setPhase("installing");
    setError("");
    load_process()
      .then((process) => process.restart())
      .catch((e) => {
        if (!alive.current) return;
        setError(error_text(e));
        setPhase("installed");
      });
  }

  const busy = phase === "checking" || phase === "installing";
  return (
    <div class="update-box">
      <div class="field-label">{t("update_title")}</div>
      {current ? <div class="field-note">{`${t("update_current")} v${current}`}</div> : null}
      <div class="report-actions">
        {phase === "found" ? (
          <button type="button" class="primary" onClick={install}>
            {`${t("update_install")} (v${newVersion})`}
          </button>
        ) : phase === "installed" ? (
          <button type="button" class="primary" onClick={restart}>
            {`${t("update_restart")} (v${newVersion})`}
          </button>
        ) : (
          <button type="button" disabled={busy} onClick={check}>
            {phase === "checking"
              ? t("update_checking")
              : phase === "installing"
                ? t("update_installing")
                : t("update_check")}
          </button>
        )}
        {phase === "none" ? <span class="field-note">{t("update_latest")}</span> : null}
        {phase === "installed" ? <span class="field-note">{t("update_newer_installed")}</span> : null}
      </div>
      {error ? <p class="error small">{error}</p> : null}
    </div>
  );
}
