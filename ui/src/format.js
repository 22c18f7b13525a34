// Small pure helpers shared by the panels.

/** The name on the home hint's key cap for a stored `hotkey` value. */
export function keycap_name(hotkey) {
  if (hotkey === "AltRight") return "Right Alt";
  if (hotkey === "AltLeft") return "Left Alt";
  return String(hotkey ?? "");
}

/** Bytes as whole mebibytes, halves rounded up: 1,572,864 → 2, 400,000 → 0. */
export function mb(bytes) {
  return Math.floor(Number(bytes) / 1024 / 1024 + 0.5);
}

/** The text of a failed call as the page shows it: the program's commands fail with a text. */
export function error_text(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}
