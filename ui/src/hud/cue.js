// Cue tones: short sine notes made on the fly on one audio context per page.

const PATTERNS = {
  start: [
    [660, 90, 0.06, 0],
    [880, 110, 0.06, 70],
  ],
  stop: [
    [880, 90, 0.06, 0],
    [620, 120, 0.06, 70],
  ],
};
const OTHER = [[320, 150, 0.06 * 0.9, 0]];

function default_context() {
  const Ctx = globalThis.AudioContext ?? globalThis.webkitAudioContext;
  return new Ctx();
}

/** A cue player on the audio context that `create` makes on the first tone. */
export function make_cue_player(create = default_context) {
  let ctx = null;

  function shared() {
    if (!ctx) {
      try {
        ctx = create();
      } catch {
        return null; // silent; the next tone tries again
      }
    }
    if (ctx.state === "suspended") {
      try {
        Promise.resolve(ctx.resume()).catch(() => {});
      } catch {
        // the tone is scheduled anyway
      }
    }
    return ctx;
  }

  function play_tone(freq, duration_ms, peak, delay_ms = 0) {
    const c = shared();
    if (!c) return;
    const t0 = c.currentTime + delay_ms / 1000;
    const t1 = t0 + duration_ms / 1000;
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
    osc.stop(t1 + 0.02);
  }

  function play_cue(name) {
    for (const tone of PATTERNS[name] ?? OTHER) {
      try {
        play_tone(...tone);
      } catch {
        // a broken audio output must not stop the HUD
      }
    }
  }

  return { play_cue, play_tone };
}

const page_player = make_cue_player();
export const play_cue = page_player.play_cue;
export const play_tone = page_player.play_tone;
