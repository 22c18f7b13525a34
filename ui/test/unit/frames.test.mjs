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

test("frames run only while wanted and start again at once when wanted again", () => {
  const raf = fake_frames();
  let wanted = false;
  let drawn = 0;
  const loop = make_frame_loop({ wanted: () => wanted, draw: () => drawn++, request: raf.request, cancel: raf.cancel });

  loop.wake();
  assert.equal(raf.count, 0, "nothing wanted: no request");

  wanted = true;
  loop.wake();
  loop.wake();
  assert.equal(raf.count, 1, "one pending request, however often woken");
  for (let i = 0; i < 5; i++) raf.run();
  assert.equal(drawn, 5);
  assert.equal(raf.count, 1, "each frame asks for the next");

  wanted = false;
  raf.run();
  assert.equal(drawn, 5, "the frame after the change draws nothing");
  assert.equal(raf.count, 0, "and asks for no other");
  assert.equal(loop.pending, false);

  wanted = true;
  loop.wake();
  assert.equal(raf.count, 1);
  loop.stop();
  assert.equal(raf.count, 0, "stop cancels the pending request");
  assert.equal(loop.pending, false);
});
