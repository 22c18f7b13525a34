// Work that must not hold up a change of what the HUD shows. Playing a cue can keep the page's
// thread busy for a long while (the sound output is set up or woken there), and a frame the page
// has drawn reaches the screen only once that thread has turned again: the pill of a recording
// that has just started would wait for the sound. While a change of the HUD waits for the screen,
// such work waits too: until `frames` animation frames have begun since it came (the frame that
// draws the change, the one that shows it, and one more), or until `limit_ms` after the change at
// most, since a hidden page has no frames and its cues still play.

export function make_paint_gate({
  request = (fn) => requestAnimationFrame(fn),
  timers = globalThis,
  frames = 3,
  limit_ms = 250,
} = {}) {
  let waiting = null; // work queued behind the change being painted; null: no change pending
  let counting = false; // whether frames are being counted for the pending change
  let timer = null;
  let round = 0; // tells a finished change's late frames from the next change's

  function flush(of_round) {
    if (of_round !== round || waiting === null) return;
    const queued = waiting;
    waiting = null;
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    for (const fn of queued) {
      try {
        fn();
      } catch {
        // one failed piece of work does not keep the others back
      }
    }
  }

  // Frames are asked for only once work waits: a change without any costs no frame.
  function count_frames(r) {
    const after = (left) => (left === 0 ? flush(r) : request(() => r === round && waiting !== null && after(left - 1)));
    after(frames);
  }

  return {
    /** What the HUD shows has changed: work that comes now waits until the change is on screen. */
    changed() {
      if (waiting !== null) return;
      waiting = [];
      counting = false;
      const r = ++round;
      timer = timers.setTimeout(() => flush(r), limit_ms);
    },
    /** Runs `fn` now, or once the change waiting for the screen is there. */
    run(fn) {
      if (waiting === null) {
        fn();
        return;
      }
      waiting.push(fn);
      if (!counting) {
        counting = true;
        count_frames(round);
      }
    },
    /** Whether work is being held back. */
    get holding() {
      return waiting !== null;
    },
    dispose() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      waiting = null;
      round++;
    },
  };
}
