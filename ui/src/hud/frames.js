// When the HUD's meter is drawn. A frame is drawn when something on the meter changed: a new
// level arrived or the view started to show the meter (`wake()`); while the picture still moves
// with no new level coming (the dot pulses), again `settle_ms` later. Frames are at least `min_ms`
// apart: a wake that comes sooner is drawn when that time is up, together with whatever else came
// meanwhile. Nothing is requested while `wanted()` says no meter is on screen (a resting, working
// or hidden HUD), so the web process can sleep; at most one frame is pending at any time, so
// levels that come faster than frames are drawn together.

export function make_frame_loop({
  wanted,
  draw,
  settle_ms = 25,
  min_ms = 0,
  now: clock = () => performance.now(),
  request = (fn) => requestAnimationFrame(fn),
  cancel = (id) => cancelAnimationFrame(id),
  timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) },
}) {
  let pending = null; // the requested frame
  let later = null; // the timer of a meter that is still moving, or of a frame that must wait
  let last = -Infinity; // when the last frame was drawn

  // `draw(now)` returns true while the picture goes on changing by itself.
  function tick(now) {
    pending = null;
    if (!wanted()) return;
    last = clock();
    if (draw(now) === true && later === null) {
      later = timers.set(() => {
        later = null;
        wake();
      }, settle_ms);
    }
  }

  function wake() {
    if (later !== null) {
      timers.clear(later);
      later = null;
    }
    if (pending !== null || !wanted()) return;
    const wait = last + min_ms - clock();
    if (wait > 0) {
      later = timers.set(() => {
        later = null;
        wake();
      }, wait);
      return;
    }
    pending = request(tick);
  }

  return {
    /** Asks for one frame when one is wanted and none is pending. */
    wake,
    /** Whether a frame request or a timer for the next one is pending. */
    get pending() {
      return pending !== null || later !== null;
    },
    stop() {
      if (pending !== null) cancel(pending);
      if (later !== null) timers.clear(later);
      pending = null;
      later = null;
    },
  };
}
