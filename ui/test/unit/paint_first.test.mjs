import { test } from "node:test";
import assert from "node:assert/strict";
import { make_paint_gate } from "../../src/hud/paint_first.js";

// Animation frames and timers that run only when the test says so.
function fake_clock() {
  let frames = [];
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    request(fn) {
      frames.push(fn);
    },
    frame() {
      const due = frames;
      frames = [];
      for (const fn of due) fn();
    },
    get frames_pending() {
      return frames.length;
    },
    timers: {
      setTimeout(fn, ms) {
        timers.set(next, { fn, at: now + ms });
        return next++;
      },
      clearTimeout(id) {
        timers.delete(id);
      },
    },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...timers])
        if (t.at <= now) {
          timers.delete(id);
          t.fn();
        }
    },
    get timers_pending() {
      return timers.size;
    },
  };
}

test("work runs at once while nothing waits for the screen; a change alone asks for no frames", () => {
  const clock = fake_clock();
  const gate = make_paint_gate({ request: clock.request, timers: clock.timers });
  const ran = [];
  gate.run(() => ran.push("cue"));
  assert.deepEqual(ran, ["cue"]);
  gate.changed();
  assert.equal(clock.frames_pending, 0, "no frames for a change that nothing waits behind");
  clock.advance(250);
  assert.equal(gate.holding, false, "the change counts as shown after the time limit");
  gate.run(() => ran.push("later"));
  assert.deepEqual(ran, ["cue", "later"]);
  assert.equal(clock.frames_pending, 0);
});

test("after a change, work waits for three frames, in order, and then runs once", () => {
  const clock = fake_clock();
  const gate = make_paint_gate({ request: clock.request, timers: clock.timers });
  const ran = [];
  gate.changed();
  gate.run(() => ran.push("start"));
  gate.changed(); // a second change before the screen shows the first one
  gate.run(() => ran.push("level"));
  for (const frame of [1, 2]) {
    clock.frame();
    assert.deepEqual(ran, [], `frame ${frame}`);
  }
  clock.frame();
  assert.deepEqual(ran, ["start", "level"]);
  assert.equal(gate.holding, false);
  assert.equal(clock.timers_pending, 0, "the time limit is dropped");
  clock.frame();
  clock.advance(1000);
  assert.deepEqual(ran, ["start", "level"], "nothing runs twice");
  gate.run(() => ran.push("after"));
  assert.deepEqual(ran, ["start", "level", "after"], "and later work runs at once again");
});

test("without frames (a hidden page) work runs after the time limit; late frames of that change run nothing", () => {
  const clock = fake_clock();
  const gate = make_paint_gate({ request: clock.request, timers: clock.timers, limit_ms: 250 });
  const ran = [];
  gate.changed();
  gate.run(() => ran.push("stop"));
  clock.advance(249);
  assert.deepEqual(ran, []);
  clock.advance(1);
  assert.deepEqual(ran, ["stop"]);

  // The next change waits for its own frames, not for those left over from the last one.
  gate.changed();
  gate.run(() => ran.push("start"));
  clock.frame();
  clock.frame();
  assert.deepEqual(ran, ["stop"]);
  clock.frame();
  assert.deepEqual(ran, ["stop", "start"]);
});

test("a failing piece of work does not keep the rest back; dispose drops what waits", () => {
  const clock = fake_clock();
  const gate = make_paint_gate({ request: clock.request, timers: clock.timers, frames: 1 });
  const ran = [];
  gate.changed();
  gate.run(() => {
    throw new Error("no sound");
  });
  gate.run(() => ran.push("next"));
  clock.frame();
  assert.deepEqual(ran, ["next"]);

  gate.changed();
  gate.run(() => ran.push("dropped"));
  gate.dispose();
  clock.frame();
  clock.advance(1000);
  assert.deepEqual(ran, ["next"]);
  assert.equal(clock.timers_pending, 0);
});
