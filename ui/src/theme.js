// The main window's theme: the root element's `data-theme` is "light" or "dark". The system's
// colour preference is used for "system", any unknown value and while no settings record is loaded,
// and is followed live only for "system" and no record.

export const NO_RECORD = Symbol("no settings record");

/** The attribute value for `theme` (or NO_RECORD) under the given system preference. */
export function theme_value(theme, system_dark) {
  if (theme === "light" || theme === "dark") return theme;
  return system_dark ? "dark" : "light";
}

/** Whether later changes of the system preference set the attribute again. */
export function follows_system(theme) {
  return theme === NO_RECORD || theme === "system";
}

/**
 * Applies `theme` to `root` now and, where the rule says so, on every change of `media`
 * (a MediaQueryList for a dark preference, or null). Returns the function that stops following.
 */
export function apply_theme(root, theme, media) {
  const set = () => root.setAttribute("data-theme", theme_value(theme, !!media?.matches));
  set();
  if (!media || !follows_system(theme)) return () => {};
  media.addEventListener("change", set);
  return () => media.removeEventListener("change", set);
}
