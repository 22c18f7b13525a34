// When the HUD's meter is drawn. A frame is drawn when something on the meter changed: a new
// level arrived or the view started to show the meter (`wake()`); while the picture still moves
// with no new level coming (the dot pulses), again `settle_ms` later, which lands on every second
// frame of a 60 Hz screen: as often as levels come. Nothing is requested while `wanted()` says no
// meter is on screen (a resting, working or hidden HUD), so the web process can sleep; at most one
// frame is pending at any time, so levels that come faster than frames are drawn together.

export function make_frame_loop({
  wanted,
  draw,
  settle_ms = 25,
  request = (fn) => requestAnimationFrame(fn),
  cancel = (id) => cancelAnimationFrame(id),
  timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) },
}) {
  let pending = null; // the requested frame
  let later = null; // the timer of a meter that is still moving

  // `draw(now)` returns true while the picture goes on changing by itself.
  function tick(now) {
    pending = null;
    if (!wanted()) return;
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
    if (pending === null && wanted()) pending = request(tick);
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
