import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { get_diagnostics, submit_report } from "../bridge/index.js";
import { error_text } from "../format.js";
import { Switch } from "../settings/controls.jsx";

/** True when `text` holds something other than white space (a report needs a message). */
export const has_text = (text) => typeof text === "string" && text.trim() !== "";

export function ReportPanel({ t }) {
  const [message, setMessage] = useState("");
  const [steps, setSteps] = useState("");
  const [email, setEmail] = useState("");
  const [attach, setAttach] = useState(true);
  const [show, setShow] = useState(false);
  const [diagnostics, setDiagnostics] = useState(null);
  const [notice, setNotice] = useState("");
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  // A send still running when the tab is left ends in the back end; its reply changes nothing here.
  const alive = useRef(true);

  // Fetched once per opening, as soon as the panel is drawn.
  useLayoutEffect(() => {
    get_diagnostics().then(
      (rec) => alive.current && setDiagnostics(rec ?? null),
      (e) => console.error("get_diagnostics:", e),
    );
    return () => {
      alive.current = false;
    };
  }, []);

  function send() {
    if (!has_text(message) || sending) return;
    setSending(true);
    setError("");
    // Sent exactly as typed: the back end keeps the user's own text.
    submit_report({ message, steps, email, include_diagnostics: attach }).then(
      (reply) => {
        if (!alive.current) return;
        setNotice(typeof reply === "string" ? reply : String(reply ?? ""));
        setMessage("");
        setSteps("");
        setSending(false);
      },
      (e) => {
        if (!alive.current) return;
        setError(error_text(e));
        setSending(false);
      },
    );
  }

  return (
    <div class="panel report">
      <p class="muted small">{t("report_intro")}</p>

      <label class="form-label" for="report-message">
        {t("report_what")} <span class="req">*</span>
      </label>
      <textarea
        id="report-message"
        class="text-area"
        rows={5}
        placeholder={t("report_what_ph")}
        value={message}
        onInput={(e) => setMessage(e.currentTarget.value)}
      />

      <label class="form-label" for="report-steps">
        {t("report_steps")}
      </label>
      <textarea
        id="report-steps"
        class="text-area"
        rows={3}
        placeholder={t("report_steps_ph")}
        value={steps}
        onInput={(e) => setSteps(e.currentTarget.value)}
      />

      <label class="form-label" for="report-email">
        {t("report_email")}
      </label>
      <input
        id="report-email"
        class="text-input wide"
        type="email"
        placeholder={t("report_email_ph")}
        value={email}
        onInput={(e) => setEmail(e.currentTarget.value)}
      />

      <div class="field diag-field">
        <div>
          <span class="field-label">{t("report_attach")}</span>
          <span class="field-note">{t("report_attach_note")}</span>
        </div>
        <Switch checked={attach} onChange={setAttach} label={t("report_attach")} />
      </div>

      {attach ? (
        <>
          <button type="button" class="link-button" onClick={() => setShow(!show)}>
            {show ? t("report_hide_diag") : t("report_show_diag")}
          </button>
          {show ? (
            <pre class="diag-dump">
              {diagnostics === null ? t("loading") : JSON.stringify(diagnostics, null, 2)}
            </pre>
          ) : null}
        </>
      ) : null}

      <div class="report-actions">
        <button type="button" class="primary" disabled={sending || !has_text(message)} onClick={send}>
          {sending ? t("report_sending") : t("report_send")}
        </button>
      </div>
      {notice ? <p class="notice small">{notice}</p> : null}
      {error ? <p class="error small">{error}</p> : null}

      <p class="muted small privacy-note">{t("report_privacy")}</p>
    </div>
  );
}
