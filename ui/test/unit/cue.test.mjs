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

test("a name that is also an object property gets the low note", () => {
  for (const name of ["toString", "constructor", "__proto__", "hasOwnProperty"]) {
    const ctx = fake_context();
    assert.doesNotThrow(() => make_cue_player(() => ctx).play_cue(name), name);
    const got = tones(ctx.log);
    assert.deepEqual(got.map((t) => t.freq), [320], name);
  }
});

// Timers that fire only when the test moves time on; the audio clock moves with them while the
// context runs.
function clocked(ctx) {
  let now = 0;
  let next = 1;
  const pending = new Map();
  const timers = {
    set(fn, ms) {
      pending.set(next, { fn, at: now + ms });
      return next++;
    },
    clear(id) {
      pending.delete(id);
    },
    get count() {
      return pending.size;
    },
    advance(ms) {
      for (let step = 0; step < ms; step++) {
        now += 1;
        if (ctx.state === "running") ctx.currentTime += 0.001;
        for (const [id, t] of [...pending]) {
          if (t.at <= now) {
            pending.delete(id);
            t.fn();
          }
        }
      }
    },
  };
  return timers;
}

// A context whose state follows suspend() and resume() once their promises settle.
function stateful_context() {
  const ctx = fake_context({ state: "running" });
  ctx.suspends = 0;
  ctx.suspend = function () {
    this.suspends++;
    return Promise.resolve().then(() => (this.state = "suspended"));
  };
  ctx.resume = function () {
    this.resumes++;
    return Promise.resolve().then(() => (this.state = "running"));
  };
  return ctx;
}
const settle_promises = () => new Promise((r) => setImmediate(r));

test("the context rests once the last note has ended and wakes before the next cue", async () => {
  const ctx = stateful_context();
  const timers = clocked(ctx);
  const player = make_cue_player(() => ctx, timers);

  player.play_cue("stop"); // the 620 Hz oscillator stops 210 ms after now
  timers.advance(200);
  assert.equal(ctx.suspends, 0, "not while a note still sounds");
  timers.advance(200);
  assert.equal(ctx.suspends, 1, "suspended once the last note is over");
  await settle_promises();
  assert.equal(ctx.state, "suspended");
  assert.equal(timers.count, 0, "nothing left to wait for");
  timers.advance(5000);
  assert.equal(ctx.suspends, 1);

  // The next cue resumes first; its notes keep their spacing on the context's clock.
  const log_at = ctx.log.length;
  const clock_at = ctx.currentTime;
  player.play_cue("start");
  assert.equal(ctx.resumes, 2, "each tone of the cue finds the context suspended");
  const notes = tones(ctx.log.slice(log_at)).map((t) => +(t.t0 + 10 - clock_at).toFixed(6));
  assert.deepEqual(notes, [0, 0.07]);
  await settle_promises();
  assert.equal(ctx.state, "running");
  timers.advance(400);
  assert.equal(ctx.suspends, 2);
});

test("a cue during the wait moves the rest to the end of its own notes", () => {
  const ctx = stateful_context();
  const timers = clocked(ctx);
  const player = make_cue_player(() => ctx, timers);
  player.play_cue("cancel"); // ends at 170 ms
  timers.advance(150);
  player.play_cue("stop"); // ends 210 ms later, at 360 ms
  timers.advance(200);
  assert.equal(ctx.suspends, 0, "the cancel note's end does not cut the stop cue");
  timers.advance(300);
  assert.equal(ctx.suspends, 1);
  assert.equal(timers.count, 0);
});

test("a cue while a suspend is still under way resumes after it", async () => {
  const ctx = stateful_context();
  const timers = clocked(ctx);
  const player = make_cue_player(() => ctx, timers);
  player.play_cue("cancel");
  timers.advance(300);
  assert.equal(ctx.suspends, 1);
  assert.equal(ctx.state, "running", "the suspend has not settled yet");
  player.play_cue("start");
  assert.equal(ctx.resumes, 1, "resumed although the state still read running");
  await settle_promises();
  assert.equal(ctx.state, "running");
  timers.advance(400);
  assert.equal(ctx.suspends, 2);
});

test("a context whose clock stands still is never polled; its resume arms the rest", async () => {
  const ctx = stateful_context();
  ctx.state = "suspended";
  let resume_done;
  ctx.resume = function () {
    this.resumes++;
    return new Promise((r) => (resume_done = r)).then(() => (this.state = "running"));
  };
  const timers = clocked(ctx);
  const player = make_cue_player(() => ctx, timers);
  player.play_cue("start");
  timers.advance(2000);
  assert.equal(timers.count, 0, "no timer keeps waking the page while the output is not back");
  assert.equal(ctx.suspends, 0);
  resume_done();
  await settle_promises();
  assert.equal(timers.count, 1);
  timers.advance(300);
  assert.equal(ctx.suspends, 1, "the notes played once the output ran, then the context rests");
});

test("prepare makes the context ahead of the first cue and lets it rest; the first cue finds it", async () => {
  const made = [];
  const ctx = stateful_context();
  const timers = clocked(ctx);
  const player = make_cue_player(() => (made.push(ctx), ctx), timers);

  player.prepare();
  assert.equal(made.length, 1, "made at once");
  assert.equal(ctx.log.length, 0, "no note is played");
  timers.advance(100);
  assert.equal(ctx.suspends, 1, "rests right away");
  await settle_promises();
  player.prepare();
  assert.equal(made.length, 1, "made once");
  assert.equal(ctx.resumes, 0, "a second prepare leaves the resting context alone");

  player.play_cue("start");
  assert.equal(made.length, 1, "the first cue uses the prepared context");
  assert.deepEqual(tones(ctx.log).map((t) => t.freq), [660, 880]);
  await settle_promises();
  timers.advance(400);
  assert.equal(ctx.suspends, 2, "and it rests after the cue as before");
});

test("prepare after a cue changes nothing: the cue's rest still comes", () => {
  const ctx = stateful_context();
  const timers = clocked(ctx);
  const player = make_cue_player(() => ctx, timers);
  player.play_cue("stop");
  player.prepare();
  timers.advance(400);
  assert.equal(ctx.suspends, 1);
});

test("prepare without an audio output stays silent; a later cue tries again", () => {
  let tries = 0;
  const player = make_cue_player(() => {
    tries++;
    throw new Error("no audio device");
  }, clocked({ state: "running" }));
  player.prepare();
  player.play_cue("start");
  assert.equal(tries, 3, "prepare, then each tone of the cue");
});
