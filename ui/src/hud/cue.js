// Cue tones: short sine notes made on the fly on one audio context per page. Between cues the
// context is suspended, so no output stream stays open in the sound server while the HUD rests.

const PATTERNS = new Map([
  [
    "start",
    [
      [660, 90, 0.06, 0],
      [880, 110, 0.06, 70],
    ],
  ],
  [
    "stop",
    [
      [880, 90, 0.06, 0],
      [620, 120, 0.06, 70],
    ],
  ],
]);
const OTHER = [[320, 150, 0.06 * 0.9, 0]];
// How long after a note's nominal end its oscillator stops.
const TAIL = 0.02;

function default_context() {
  const Ctx = globalThis.AudioContext ?? globalThis.webkitAudioContext;
  return new Ctx();
}

const default_timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (id) => clearTimeout(id),
};

/**
 * A cue player on the audio context that `create` makes on the first tone. Once the last
 * scheduled note has ended the context is suspended; the next tone resumes it first. Notes are
 * scheduled on the context's own clock, which stands still while it is suspended, so a cue keeps
 * its exact schedule whenever the output comes back.
 */
export function make_cue_player(create = default_context, timers = default_timers) {
  let ctx = null;
  let ends_at = 0; // context time at which the last scheduled oscillator stops
  let rest_timer = null;
  let resting = false; // a suspend was asked for and no resume since

  function shared() {
    if (!ctx) {
      try {
        ctx = create();
      } catch {
        return null; // silent; the next tone tries again
      }
    }
    if (rest_timer !== null) {
      timers.clear(rest_timer);
      rest_timer = null;
    }
    // A suspend still under way leaves the state "running" for a while: resume after it too.
    if (ctx.state === "suspended" || resting) {
      resting = false;
      try {
        // A wait for the last note's end that found the clock standing starts over once it runs.
        Promise.resolve(ctx.resume()).then(
          () => rest_timer === null && !resting && rest_later(),
          () => {},
        );
      } catch {
        // the tone is scheduled anyway
      }
    }
    return ctx;
  }

  // Suspends the context once its clock has passed the end of the last note. A context that is
  // not running has nothing to end; the resume that starts it arms this again. A running clock
  // that has not moved at all since the last look plays nothing either, and is not waited for.
  function rest_later() {
    if (rest_timer !== null) timers.clear(rest_timer);
    const armed_at = ctx.currentTime;
    const left = Math.max(ends_at - armed_at, 0);
    rest_timer = timers.set(
      () => {
        rest_timer = null;
        if (ctx.state !== "running" || resting) return;
        if (ctx.currentTime < ends_at && ctx.currentTime > armed_at) {
          rest_later();
          return;
        }
        resting = true;
        try {
          Promise.resolve(ctx.suspend?.()).catch(() => {});
        } catch {
          // a context that cannot be suspended keeps playing silence
        }
      },
      Math.max(Math.ceil(left * 1000) + 50, 50),
    );
  }

  function play_tone(freq, duration_ms, peak, delay_ms = 0) {
    const c = shared();
    if (!c) return;
    const t0 = c.currentTime + delay_ms / 1000;
    const t1 = t0 + duration_ms / 1000;
    ends_at = Math.max(ends_at, t1 + TAIL);
    rest_later();
    const osc = c.createOscillator();
    osc.type = "sine";
    osc.frequency.setValueAtTime(freq, t0);
    const gain = c.createGain();
    gain.gain.setValueAtTime(0, t0);
    gain.gain.linearRampToValueAtTime(peak, t0 + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, t1);
    osc.connect(gain);
    gain.connect(c.destination);
    osc.start(t0);
    osc.stop(t1 + TAIL);
  }

  function play_cue(name) {
    for (const tone of PATTERNS.get(name) ?? OTHER) {
      try {
        play_tone(...tone);
      } catch {
        // a broken audio output must not stop the HUD
      }
    }
  }

  /**
   * Makes the context ahead of the first cue and lets it rest. Making it sets up the page's sound
   * output, which can hold the page's thread for a second or more on its first use: at a key press
   * that would keep the HUD off the screen.
   */
  function prepare() {
    if (ctx) return;
    if (shared()) rest_later();
  }

  return { play_cue, play_tone, prepare };
}

const page_player = make_cue_player();
export const play_cue = page_player.play_cue;
export const play_tone = page_player.play_tone;
export const prepare_cues = page_player.prepare;
