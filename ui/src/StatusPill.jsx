import { useLayoutEffect, useRef } from "preact/hooks";
import { PULSE_MS, pulse_opacity } from "./hud/meter.js";

// The recording dot pulses once a second, in this many eased steps (24 changes a second look
// smooth). It is stepped from a timer and not by a CSS animation: WebKit runs its display link at
// the screen's rate for as long as an animation runs, however seldom its picture changes, and each
// tick wakes threads of the web process and of the program.
export const PULSE_STEPS = 24;
const CYCLE_MS = 1000;

export function StatusPill({ recording, t }) {
  const dot = useRef(null);
  useLayoutEffect(() => {
    const el = dot.current;
    if (!recording || !el) return undefined;
    let step = 0;
    // The same eased pulse as the HUD's dot, over this dot's own cycle.
    const show = () => (el.style.opacity = pulse_opacity((step * PULSE_MS) / PULSE_STEPS).toFixed(3));
    show();
    const id = setInterval(() => {
      // A hidden window's page changes nothing; shown again, the pulse goes on where it stood.
      if (document.visibilityState === "hidden") return;
      step = (step + 1) % PULSE_STEPS;
      show();
    }, CYCLE_MS / PULSE_STEPS);
    return () => {
      clearInterval(id);
      el.style.opacity = "";
    };
  }, [recording]);
  return (
    <div class={recording ? "status rec" : "status"}>
      <span class="dot" ref={dot} />
      {recording ? t("status_recording") : t("status_idle")}
    </div>
  );
}
