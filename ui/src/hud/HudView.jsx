import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import { listen_all, on_audio_level, on_cue, on_recording_changed, on_status, set_drawn_area } from "../bridge/index.js";
import { play_cue, prepare_cues } from "./cue.js";
import { HudModel } from "./hud_model.js";
import { make_frame_loop } from "./frames.js";
import { make_paint_gate } from "./paint_first.js";
import { BARS, FRAME_MS, draw_meter, pulse_opacity } from "./meter.js";

// A gap between two drawn frames longer than this (the first frame of a recording, a stalled
// microphone) eases the bars as far as this many 60 Hz frames would, not further.
const MAX_STEP_FRAMES = 6;

// The meter and its dot are drawn at most once in this time (about 15 frames a second, two levels
// a frame): every painted frame wakes several threads of the web process and of the program, which
// the speech engine would otherwise have to share its cores with.
const METER_FRAME_MS = 66;

// The spinner turns once in this time, in this many even steps (10 a second).
const SPINNER_TURN_MS = 700;
const SPINNER_STEPS = 7;

// How long after the page's start the cue tones' sound output is set up.
const PREPARE_AFTER_MS = 500;

export function HudView() {
  const [, redraw] = useReducer((n) => n + 1, 0);
  const canvas = useRef(null);
  const pill = useRef(null);
  const spinner = useRef(null);
  // The drawn heights live as long as the page: a new recording's bars start where the last
  // recording's bars stood.
  const shown = useRef(new Array(BARS).fill(0));
  const dot = useRef(null);
  // The dot's pulse starts with each recording.
  const pulse_start = useRef(0);
  // When the last frame of the current recording was drawn; none yet: null.
  const last_frame = useRef(null);
  const [{ model, frames, gate }] = useState(() => {
    // The meter and its dot are drawn together, for new levels (and at the same pace while no
    // level comes), so that the window is not also painted for a dot that pulses at the screen's
    // rate. The spinner steps on its own timer (below).
    const frames = make_frame_loop({
      settle_ms: METER_FRAME_MS,
      min_ms: METER_FRAME_MS,
      wanted: () => model.state === "rec" && document.visibilityState !== "hidden",
      draw: (now) => {
        if (!canvas.current) return false;
        const step =
          last_frame.current === null
            ? 1
            : Math.min(Math.max((now - last_frame.current) / FRAME_MS, 0), MAX_STEP_FRAMES);
        last_frame.current = now;
        draw_meter(canvas.current, model.history, shown.current, globalThis.devicePixelRatio, step);
        if (dot.current) dot.current.style.opacity = pulse_opacity(now - pulse_start.current).toFixed(3);
        return true;
      },
    });
    // A cue that comes with a change of the pill is played once the pill is on screen.
    const gate = make_paint_gate();
    let state = "idle";
    const model = new HudModel(() => {
      if (model.state !== "rec") last_frame.current = null;
      else if (last_frame.current === null) pulse_start.current = performance.now();
      if (model.state !== state) gate.changed();
      state = model.state;
      redraw();
      frames.wake();
    });
    return { model, frames, gate };
  });

  useEffect(() => {
    document.body.classList.add("hud-body");
    const stop = listen_all([
      [on_recording_changed, (v) => model.recording_changed(v === true)],
      [on_status, (s) => model.status(typeof s === "string" ? s : "")],
      [on_cue, (name) => gate.run(() => play_cue(String(name)))],
      [
        on_audio_level,
        (x) => {
          model.audio_level(x);
          frames.wake();
        },
      ],
    ]);
    // A HUD window that is hidden draws nothing; shown again, it draws at once.
    const visibility = () => {
      last_frame.current = null;
      frames.wake();
    };
    document.addEventListener("visibilitychange", visibility);
    frames.wake();
    // The sound output is set up once the page has started, not at the first key press.
    const prepare = setTimeout(prepare_cues, PREPARE_AFTER_MS);
    return () => {
      clearTimeout(prepare);
      document.removeEventListener("visibilitychange", visibility);
      frames.stop();
      gate.dispose();
      model.dispose();
      stop();
      document.body.classList.remove("hud-body");
    };
  }, []);

  // The window learns what is drawn as soon as it is in the page, before it is painted: where it
  // is cut to the pill, it comes onto the screen with the pill.
  useLayoutEffect(() => set_drawn_area(pill.current), [model.state]);
  // The spinner is stepped from a timer, not by a CSS animation: WebKit runs its display link at
  // the screen's rate for as long as any animation runs, even one that changes 10 times a second,
  // and every tick wakes threads of the web process and of the program while the engine works.
  // A layout effect, so that it starts with the render and asks for no frame of its own.
  useLayoutEffect(() => {
    if (model.state !== "busy") return undefined;
    let step = 0;
    const id = setInterval(() => {
      if (document.visibilityState === "hidden" || !spinner.current) return;
      step = (step + 1) % SPINNER_STEPS;
      spinner.current.style.transform = `rotate(${(step * 360) / SPINNER_STEPS}deg)`;
    }, SPINNER_TURN_MS / SPINNER_STEPS);
    return () => clearInterval(id);
  }, [model.state]);

  if (model.state === "rec") {
    return (
      <div class="hud" ref={pill}>
        <span class="hud-dot" ref={dot} />
        <canvas class="hud-canvas" ref={canvas} />
      </div>
    );
  }
  if (model.state === "busy") {
    return (
      <div class="hud" ref={pill}>
        <span class="hud-spinner" ref={spinner} />
        <span class="hud-label">{model.label}</span>
      </div>
    );
  }
  return null;
}
