import { keycap_name } from "../format.js";

export function HomePanel({ recording, settings, lastText, status, trayHost, t }) {
  const key = keycap_name(settings ? settings.hotkey : "AltRight");
  // The key cap is an element of its own between the two halves of the caption, never markup
  // spliced into the text.
  const hint = t("home_hint");
  const at = hint.indexOf("{key}");
  const before = at < 0 ? hint : hint.slice(0, at);
  const after = at < 0 ? "" : hint.slice(at + "{key}".length);

  return (
    <div class="panel home">
      <div class={recording ? "mic on" : "mic"}>
        {recording ? t("home_recording") : status || t("home_idle")}
      </div>
      <p class="hint">
        {before}
        {at >= 0 && <kbd>{key}</kbd>}
        {after}
      </p>
      <div class="last card">
        <div class="last-label">{t("home_last")}</div>
        {lastText ? (
          <div class="last-text">{lastText}</div>
        ) : (
          <div class="last-text muted">{t("home_none")}</div>
        )}
      </div>
      {/* Without a tray, closing the window is the way to quit; while unknown, the usual note. */}
      <p class="muted small">{t(trayHost === false ? "home_note_no_tray" : "home_note_tray")}</p>
    </div>
  );
}
