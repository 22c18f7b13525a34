import { test } from "node:test";
import assert from "node:assert/strict";
import { make_cue_player } from "../../src/hud/cue.js";

// An audio context that records every scheduled value.
function fake_context({ state = "running", now = 10 } = {}) {
  const log = [];
  const param = (name) => ({
    setValueAtTime: (v, t) => log.push([name, "set", v, t]),
    linearRampToValueAtTime: (v, t) => log.push([name, "linear", v, t]),
    exponentialRampToValueAtTime: (v, t) => log.push([name, "exp", v, t]),
  });
  const ctx = {
    state,
    currentTime: now,
    destination: { name: "out" },
    resumes: 0,
    log,
    resume() {
      this.resumes++;
      return Promise.resolve();
    },
    createOscillator() {
      const osc = {
        type: "square",
        frequency: param("freq"),
        connect: (n) => log.push(["connect osc", n === gain_node() ? "gain" : n]),
        start: (t) => log.push(["start", t]),
        stop: (t) => log.push(["stop", t]),
      };
      return osc;
    },
    createGain() {
      const g = { gain: param("gain"), connect: (n) => log.push(["connect gain", n === ctx.destination ? "out" : n]) };
      ctx.last_gain = g;
      return g;
    },
  };
  const gain_node = () => ctx.last_gain;
  return ctx;
}

const near = (a, b) => Math.abs(a - b) < 1e-9;

function tones(log) {
  // Groups the log into one record per tone, times relative to the context's clock of 10 s.
  const out = [];
  for (const e of log) {
    if (e[0] === "freq") out.push({ freq: e[2], t0: e[3] - 10, gain: [] });
    else if (e[0] === "gain") out.at(-1).gain.push([e[1], e[2], +(e[3] - 10).toFixed(6)]);
    else if (e[0] === "start") out.at(-1).start = +(e[1] - 10).toFixed(6);
    else if (e[0] === "stop") out.at(-1).stop = +(e[1] - 10).toFixed(6);
  }
  return out;
}

test("cue patterns and their exact schedule", () => {
  const cases = [
    ["start", [[660, 0, 0.06, 0.09], [880, 0.07, 0.06, 0.18]]],
    ["stop", [[880, 0, 0.06, 0.09], [620, 0.07, 0.06, 0.19]]],
    ["cancel", [[320, 0, 0.054, 0.15]]],
    ["anything", [[320, 0, 0.054, 0.15]]],
  ];
  for (const [name, want] of cases) {
    const ctx = fake_context();
    make_cue_player(() => ctx).play_cue(name);
    const got = tones(ctx.log);
    assert.equal(got.length, want.length, name);
    want.forEach(([freq, t0, peak, end], i) => {
      const t = got[i];
      assert.equal(t.freq, freq, name);
      assert.ok(near(t.t0, t0), name);
      assert.deepEqual(t.gain[0], ["set", 0, +t0.toFixed(6)], name);
      assert.equal(t.gain[1][0], "linear");
      assert.ok(near(t.gain[1][1], peak), name);
      assert.equal(t.gain[1][2], +(t0 + 0.012).toFixed(6), name);
      assert.deepEqual(t.gain[2], ["exp", 0.0001, +end.toFixed(6)], name);
      assert.equal(t.start, +t0.toFixed(6), name);
      assert.equal(t.stop, +(end + 0.02).toFixed(6), name);
    });
    assert.ok(ctx.log.some((e) => e[0] === "connect gain" && e[1] === "out"));
  }
});

test("one context for the page; a suspended one is resumed at every tone", () => {
  let made = 0;
  const ctx = fake_context({ state: "suspended" });
  const player = make_cue_player(() => {
    made++;
    return ctx;
  });
  player.play_cue("stop");
  player.play_cue("start");
  assert.equal(made, 1);
  assert.equal(ctx.resumes, 4);
  assert.equal(tones(ctx.log).length, 4, "all four notes are scheduled, overlapping");
});

test("a context that cannot be created leaves the page silent, and a later tone tries again", () => {
  let attempts = 0;
  const ctx = fake_context();
  const player = make_cue_player(() => {
    attempts++;
    if (attempts <= 2) throw new Error("no audio");
    return ctx;
  });
  assert.doesNotThrow(() => player.play_cue("cancel"));
  assert.doesNotThrow(() => player.play_tone(440, 100, 0.05));
  player.play_cue("cancel");
  assert.equal(attempts, 3);
  assert.equal(tones(ctx.log).length, 1);
});
