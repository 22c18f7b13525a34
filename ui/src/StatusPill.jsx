export function StatusPill({ recording, t }) {
  return (
    <div class={recording ? "status rec" : "status"}>
      <span class="dot" />
      {recording ? t("status_recording") : t("status_idle")}
    </div>
  );
}
