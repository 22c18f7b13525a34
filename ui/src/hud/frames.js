// The HUD's animation frames. A frame is requested only while `wanted()` says the canvas moves; a
// resting HUD (nothing shown, or only CSS animations) requests none, so its web process can sleep.
// `wake()` starts the frames again at once when the view starts wanting them.

export function make_frame_loop({
  wanted,
  draw,
  request = (fn) => requestAnimationFrame(fn),
  cancel = (id) => cancelAnimationFrame(id),
}) {
  let pending = null;

  function tick(now) {
    pending = null;
    if (!wanted()) return;
    draw(now);
    pending = request(tick);
  }

  return {
    /** Requests a frame when one is wanted and none is pending. */
    wake() {
      if (pending === null && wanted()) pending = request(tick);
    },
    /** Whether a frame request is pending. */
    get pending() {
      return pending !== null;
    },
    stop() {
      if (pending !== null) cancel(pending);
      pending = null;
    },
  };
}
