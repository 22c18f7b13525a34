import { test } from "node:test";
import assert from "node:assert/strict";
import { make_frame_loop } from "../../src/hud/frames.js";

// Animation frames that run only when the test says so.
function fake_frames() {
  let next = 1;
  const pending = new Map();
  return {
    request(fn) {
      pending.set(next, fn);
      return next++;
    },
    cancel(id) {
      pending.delete(id);
    },
    get count() {
      return pending.size;
    },
    run() {
      const due = [...pending];
      pending.clear();
      for (const [, fn] of due) fn(0);
    },
  };
}

// Timers that run only when the test says so.
function fake_timers() {
  let next = 1;
  const pending = new Map();
  return {
    set(fn, ms) {
      pending.set(next, { fn, ms });
      return next++;
    },
    clear(id) {
      pending.delete(id);
    },
    get count() {
      return pending.size;
    },
    get delays() {
      return [...pending.values()].map((p) => p.ms);
    },
    run() {
      const due = [...pending];
      pending.clear();
      for (const [, p] of due) p.fn();
    },
  };
}

function loop_with({ wanted, moving = () => false }) {
  const raf = fake_frames();
  const timers = fake_timers();
  const state = { drawn: 0 };
  const loop = make_frame_loop({
    wanted,
    draw: () => {
      state.drawn++;
      return moving();
    },
    settle_ms: 33,
    request: raf.request,
    cancel: raf.cancel,
    timers,
  });
  return { raf, timers, loop, state };
}

test("a frame is drawn when woken, never on its own, and never while not wanted", () => {
  let wanted = false;
  const { raf, timers, loop, state } = loop_with({ wanted: () => wanted });

  loop.wake();
  assert.equal(raf.count, 0, "nothing wanted: no request");

  wanted = true;
  loop.wake();
  loop.wake();
  assert.equal(raf.count, 1, "one pending request, however often woken (levels faster than frames)");
  raf.run();
  assert.equal(state.drawn, 1);
  assert.equal(raf.count + timers.count, 0, "a picture that stands still asks for nothing more");
  assert.equal(loop.pending, false);
  for (let i = 0; i < 5; i++) raf.run();
  assert.equal(state.drawn, 1);

  loop.wake();
  wanted = false;
  raf.run();
  assert.equal(state.drawn, 1, "a frame due after the meter went away draws nothing");
  assert.equal(raf.count + timers.count, 0);
});

test("a moving picture is drawn again after the settle time unless a wake comes first", () => {
  let wanted = true;
  const { raf, timers, loop, state } = loop_with({ wanted: () => wanted, moving: () => true });

  loop.wake();
  raf.run();
  assert.equal(raf.count, 0, "no frame at the screen's rate");
  assert.deepEqual(timers.delays, [33]);
  timers.run();
  assert.equal(raf.count, 1, "the timer asks for the next frame");
  raf.run();
  assert.equal(state.drawn, 2);

  // A new level before the timer: drawn at once, and the timer is dropped.
  assert.equal(timers.count, 1);
  loop.wake();
  assert.equal(timers.count, 0);
  assert.equal(raf.count, 1);
  raf.run();
  assert.equal(state.drawn, 3);
  assert.equal(timers.count, 1, "one timer at most");

  wanted = false;
  timers.run();
  assert.equal(raf.count, 0, "the timer of a meter that went away asks for nothing");

  wanted = true;
  loop.wake();
  raf.run();
  assert.equal(loop.pending, true);
  loop.stop();
  assert.equal(raf.count + timers.count, 0, "stop cancels the frame and the timer");
  assert.equal(loop.pending, false);
  loop.wake();
  loop.stop();
  assert.equal(raf.count + timers.count, 0);
});

test("frames at least min_ms apart: a sooner wake is drawn when the time is up, with what came meanwhile", () => {
  const raf = fake_frames();
  const timers = fake_timers();
  let t = 1000;
  let drawn = 0;
  const loop = make_frame_loop({
    wanted: () => true,
    draw: () => {
      drawn++;
      return false;
    },
    min_ms: 66,
    now: () => t,
    request: raf.request,
    cancel: raf.cancel,
    timers,
  });

  loop.wake();
  assert.equal(raf.count, 1, "the first frame at once");
  raf.run();
  t += 33;
  loop.wake();
  t += 10;
  loop.wake();
  assert.equal(raf.count, 0, "no frame sooner than 66 ms after the last");
  assert.deepEqual(timers.delays, [23], "one timer for the rest of the time");
  t += 23;
  timers.run();
  assert.equal(raf.count, 1, "then one frame for both wakes");
  raf.run();
  assert.equal(drawn, 2);
  t += 200;
  loop.wake();
  assert.equal(raf.count, 1, "a wake long after the last frame is drawn at once");
  loop.stop();
  assert.equal(raf.count + timers.count, 0);
});
