// The HUD's display state and its return to idle. At most one return timer is pending at any
// time; starting one cancels the previous one.

import { BARS, PEAK_FLOOR, level_step } from "./meter.js";

export const WORKING = ["認識中…", "AI整形中…"];
export const WORKING_MS = 120000;
export const NOTICE_MS = 3000;

export class HudModel {
  /** `changed` is called after every change of the display state or the label. */
  constructor(changed = () => {}, timers = globalThis) {
    this.changed = changed;
    this.timers = timers;
    this.state = "idle";
    this.label = WORKING[0];
    this.history = new Array(BARS).fill(0);
    this.peak = PEAK_FLOOR;
    this.timer = null;
  }

  cancel_timer() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  start_timer(ms) {
    this.cancel_timer();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.state = "idle";
      this.changed();
    }, ms);
  }

  recording_changed(on) {
    if (on) {
      this.cancel_timer();
      this.state = "rec";
    } else {
      this.history = new Array(BARS).fill(0);
      this.peak = PEAK_FLOOR;
      this.label = WORKING[0];
      this.state = "busy";
      this.start_timer(WORKING_MS);
    }
    this.changed();
  }

  status(text) {
    if (text === "") {
      this.cancel_timer();
      if (this.state !== "rec") this.state = "idle";
    } else if (this.state === "rec") {
      this.label = text;
    } else {
      this.label = text;
      this.state = "busy";
      this.start_timer(WORKING.includes(text) ? WORKING_MS : NOTICE_MS);
    }
    this.changed();
  }

  audio_level(x) {
    const step = level_step(x, this.peak);
    this.peak = step.peak;
    this.history.push(step.value);
    this.history.shift();
  }

  dispose() {
    this.cancel_timer();
  }
}
