// The root element carries the class "page-hidden" while the page's window is hidden (closed to
// the tray, never shown, minimised). The web view keeps running a hidden page's CSS animations,
// and with them its rendering, unless the page stops them itself; the stylesheet does that under
// this class.

export function follow_visibility(doc = document) {
  const apply = () => doc.documentElement.classList.toggle("page-hidden", doc.visibilityState === "hidden");
  apply();
  doc.addEventListener("visibilitychange", apply);
  return () => doc.removeEventListener("visibilitychange", apply);
}
