import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { account_login, account_logout, get_account, open_account_page } from "../bridge/index.js";
import { error_text } from "../format.js";
import { UpdateBox } from "../account/UpdateBox.jsx";

export function AccountPanel({ t }) {
  const [account, setAccount] = useState(null);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // Replies that arrive after the tab was left change nothing.
  const alive = useRef(true);

  function load() {
    get_account().then(
      (rec) => alive.current && setAccount(rec ?? null),
      (e) => console.error("get_account:", e),
    );
  }

  useLayoutEffect(() => {
    load();
    return () => {
      alive.current = false;
    };
  }, []);

  // Reached only after the browser's own form checks passed: both fields filled, a well-formed
  // address in the e-mail field.
  function sign_in(e) {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError("");
    account_login(email, password).then(
      (rec) => {
        if (!alive.current) return;
        setAccount(rec ?? null);
        setPassword("");
        setBusy(false);
      },
      (err) => {
        if (!alive.current) return;
        setError(error_text(err));
        setBusy(false);
      },
    );
  }

  function register() {
    open_account_page("/register").catch((err) => alive.current && setError(error_text(err)));
  }

  // The sign-out itself shows nothing; the fresh record decides which layout is drawn.
  function sign_out() {
    account_logout().then(
      () => alive.current && load(),
      () => alive.current && load(),
    );
  }

  if (!account) return <p class="muted">{t("loading")}</p>;

  if (account.logged_in === true) {
    return (
      <div class="panel account">
        <div class="field">
          <span class="field-label">{String(account.email ?? "")}</span>
        </div>
        <div class="report-actions">
          <button type="button" class="ghost" onClick={sign_out}>
            {t("account_logout")}
          </button>
        </div>
        <UpdateBox t={t} />
      </div>
    );
  }

  return (
    <div class="panel account">
      <form onSubmit={sign_in}>
        <label class="form-label" for="acc-email">
          {t("account_email")}
        </label>
        <input
          id="acc-email"
          class="text-input wide"
          type="email"
          required
          value={email}
          onInput={(e) => setEmail(e.currentTarget.value)}
        />
        <label class="form-label" for="acc-pw">
          {t("account_password")}
        </label>
        <input
          id="acc-pw"
          class="text-input wide"
          type="password"
          required
          value={password}
          onInput={(e) => setPassword(e.currentTarget.value)}
        />
        <div class="report-actions">
          <button type="submit" class="primary" disabled={busy}>
            {busy ? t("account_logging_in") : t("account_login")}
          </button>
        </div>
      </form>
      {error ? <p class="error small">{error}</p> : null}
      <p class="small muted">
        {t("account_no_account")}{" "}
        <button type="button" class="link-button" onClick={register}>
          {t("account_register")}
        </button>
      </p>
    </div>
  );
}
