import { test } from "node:test";
import assert from "node:assert/strict";
import { HudModel } from "../../src/hud/hud_model.js";
import { backing_size, bar_rect, draw_meter, ease, level_step, pulse_opacity, trace_round_rect } from "../../src/hud/meter.js";

// Timers that run only when told, and show how many are pending.
function fake_timers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) {
      pending.set(next, { fn, at: now + ms });
      return next++;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    get count() {
      return pending.size;
    },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...pending]) {
        if (t.at <= now) {
          pending.delete(id);
          t.fn();
        }
      }
    },
  };
}

const hud = () => {
  const timers = fake_timers();
  return { timers, model: new HudModel(() => {}, timers) };
};

test("display state, label and return timer follow the events", () => {
  // Each case: events to apply from a fresh HUD, then the expected state, label, pending timers,
  // and the state after advancing by `wait` ms.
  const cases = [
    { name: "fresh", events: [], state: "idle", timers: 0 },
    { name: "recording", events: [["rec", true]], state: "rec", timers: 0 },
    { name: "stop", events: [["rec", true], ["rec", false]], state: "busy", label: "認識中…", timers: 1, wait: [119999, "busy", 1, "idle"] },
    { name: "AI step restarts the long limit", events: [["rec", false], ["wait", 100000], ["status", "AI整形中…"]], state: "busy", label: "AI整形中…", timers: 1, wait: [119999, "busy", 1, "idle"] },
    { name: "other text", events: [["status", "挿入失敗: x"]], state: "busy", label: "挿入失敗: x", timers: 1, wait: [2999, "busy", 1, "idle"] },
    { name: "empty while busy", events: [["rec", false], ["status", ""]], state: "idle", timers: 0 },
    { name: "empty while rec", events: [["rec", true], ["status", ""]], state: "rec", timers: 0 },
    { name: "text while rec keeps the meter", events: [["rec", true], ["status", "挿入失敗: y"]], state: "rec", label: "挿入失敗: y", timers: 0 },
    { name: "new recording while busy", events: [["rec", false], ["rec", true]], state: "rec", timers: 0, wait: [200000, "rec", 0, "rec"] },
  ];
  for (const c of cases) {
    const { timers, model } = hud();
    for (const [kind, v] of c.events) {
      if (kind === "rec") model.recording_changed(v);
      else if (kind === "status") model.status(v);
      else timers.advance(v);
    }
    assert.equal(model.state, c.state, c.name);
    if (c.label) assert.equal(model.label, c.label, c.name);
    assert.equal(timers.count, c.timers, c.name);
    if (c.wait) {
      const [first, mid_state, mid_count, end_state] = c.wait;
      timers.advance(first);
      assert.equal(model.state, mid_state, c.name);
      assert.equal(timers.count, mid_count, c.name);
      timers.advance(1);
      assert.equal(model.state, end_state, c.name);
      assert.equal(timers.count, 0, c.name);
    }
  }
});

test("levels: offset, peak with floor and decay, exponent", () => {
  const { value: quiet } = level_step(0.004, 0.012);
  assert.equal(quiet, 0);
  assert.equal(level_step(null, 0.012).value, 0);

  const loud = level_step(0.504, 0.012);
  assert.equal(loud.peak, 0.5);
  assert.equal(loud.value, 1);

  // After loud speech the peak decays by 3 % per reading and never goes under the floor.
  let peak = 0.5;
  for (let i = 0; i < 10; i++) peak = level_step(0.004, peak).peak;
  assert.ok(Math.abs(peak - 0.5 * 0.97 ** 10) < 1e-12);
  for (let i = 0; i < 500; i++) peak = level_step(0, peak).peak;
  assert.equal(peak, 0.012);

  const mid = level_step(0.104, 0.4); // u = 0.1, peak 0.388
  assert.ok(Math.abs(mid.value - (0.1 / 0.388) ** 0.45) < 1e-12);
});

test("the level history keeps 22 entries, newest last, and is reset when a recording ends", () => {
  const { model } = hud();
  model.audio_level(0.504);
  model.audio_level(0.004);
  assert.equal(model.history.length, 22);
  assert.deepEqual(model.history.slice(-2), [1, 0]);
  model.recording_changed(false);
  assert.deepEqual(model.history, new Array(22).fill(0));
  assert.equal(model.peak, 0.012);
});

test("bars ease up fast and down slowly, and sit centred with a minimum height", () => {
  assert.equal(ease(0, 1), 0.55);
  assert.ok(Math.abs(ease(1, 0) - 0.8) < 1e-12);
  assert.equal(ease(0.3, 0.3), 0.3);

  const w = 88;
  const h = 20;
  const g = (w - 22 * 2.4) / 23;
  const low = bar_rect(0, 0, w, h);
  assert.deepEqual(low, { x: g, y: h / 2 - 1.2, width: 2.4, height: 2.4, radius: 1.2 });
  const full = bar_rect(21, 1, w, h);
  assert.ok(Math.abs(full.x - (g + 21 * (2.4 + g))) < 1e-9);
  assert.equal(full.height, 19);
  assert.equal(full.y, 0.5);
  assert.ok(full.x + full.width < w);
});

test("one step over several frames' time eases as far as that many frames one by one", () => {
  for (const [shown, target] of [
    [0, 1],
    [1, 0],
    [0.2, 0.7],
    [0.9, 0.35],
  ]) {
    let one_by_one = shown;
    for (let n = 1; n <= 6; n++) {
      one_by_one = ease(one_by_one, target);
      assert.ok(Math.abs(ease(shown, target, n) - one_by_one) < 1e-12, `${shown} -> ${target} over ${n}`);
    }
    // Part of a frame: part of the way, and no overshoot.
    const half = ease(shown, target, 0.5);
    assert.ok(Math.abs(half - target) < Math.abs(shown - target) && Math.abs(half - target) > Math.abs(ease(shown, target) - target));
  }
  // The whole frame of a meter drawn once per level (two frames apart at 60 Hz) is eased twice.
  const history = new Array(22).fill(0);
  history[21] = 1;
  const shown = new Array(22).fill(0);
  draw_meter(recording_canvas(88, 20).canvas, history, shown, 1, 2);
  assert.ok(Math.abs(shown[21] - 0.7975) < 1e-12);
});

test("the HUD dot's pulse: full at the ends of its 1.1 s cycle, 0.4 half-way, eased in between", () => {
  for (const [ms, opacity] of [
    [0, 1],
    [550, 0.4],
    [1100, 1],
    [2200, 1],
    [1650, 0.4],
    // a quarter of the way: CSS's ease at 0.5 is 0.8024
    [275, 1 - 0.6 * 0.8024],
    [825, 0.4 + 0.6 * 0.8024],
    [-275, 0.4 + 0.6 * 0.8024],
    // ease starts slowly: 5 % of the half-cycle in, 3.3 % of the drop
    [27.5, 1 - 0.6 * 0.033],
  ]) {
    assert.ok(Math.abs(pulse_opacity(ms) - opacity) < 0.002, `${ms} ms: ${pulse_opacity(ms)} not ${opacity}`);
  }
  for (let ms = 0; ms < 1100; ms += 10) {
    const o = pulse_opacity(ms);
    assert.ok(o >= 0.4 - 1e-9 && o <= 1 + 1e-9);
    if (ms > 0 && ms <= 550) assert.ok(o < pulse_opacity(ms - 10), "falls over the first half");
    if (ms > 550) assert.ok(o > pulse_opacity(ms - 10), "rises over the second half");
  }
});

test("backing store size at pixel ratios", () => {
  assert.deepEqual(backing_size(88, 20, 1.5), { width: 132, height: 30 });
  assert.deepEqual(backing_size(88, 20, 1), { width: 88, height: 20 });
  assert.deepEqual(backing_size(88.4, 20, 1.25), { width: 111, height: 25 });
});

// A 2D context that records what is drawn.
function recording_canvas(w, h) {
  const ops = [];
  const ctx = new Proxy(
    { ops },
    {
      get(target, key) {
        if (key in target) return target[key];
        if (key === "createLinearGradient") return (...a) => ({ stops: [], args: a, addColorStop(o, c) { this.stops.push([o, c]); } });
        return (...args) => ops.push([key, ...args]);
      },
      set(target, key, value) {
        ops.push(["set " + String(key), value]);
        return true;
      },
    },
  );
  const sizes = [];
  const canvas = {
    _w: 300,
    _h: 150,
    get width() { return this._w; },
    set width(v) { sizes.push(["width", v]); this._w = v; },
    get height() { return this._h; },
    set height(v) { sizes.push(["height", v]); this._h = v; },
    getBoundingClientRect: () => ({ width: w, height: h }),
    getContext: () => ctx,
  };
  return { canvas, ops, sizes };
}

test("a frame scales, clears, and fills 22 hand-traced bars; the store is resized only on change", () => {
  const { canvas, ops, sizes } = recording_canvas(88, 20);
  const history = new Array(22).fill(0);
  history[21] = 1;
  const shown = new Array(22).fill(0);
  draw_meter(canvas, history, shown, 1.5);
  draw_meter(canvas, history, shown, 1.5);
  assert.deepEqual(sizes, [["width", 132], ["height", 30]]);
  assert.deepEqual(ops.find((o) => o[0] === "setTransform"), ["setTransform", 1.5, 0, 0, 1.5, 0, 0]);
  assert.deepEqual(ops.find((o) => o[0] === "clearRect"), ["clearRect", 0, 0, 88, 20]);
  const fill = ops.find((o) => o[0] === "set fillStyle")[1];
  assert.deepEqual(fill.args, [0, 0, 88, 0]);
  assert.deepEqual(fill.stops, [[0, "#2E9BE6"], [0.5, "#22D3EE"], [1, "#2DD4BF"]]);
  assert.ok(ops.some((o) => o[0] === "set shadowColor" && o[1] === "rgba(34, 211, 238, 0.55)"));
  assert.ok(ops.some((o) => o[0] === "set shadowBlur" && o[1] === 5));
  assert.equal(ops.filter((o) => o[0] === "fill").length, 44);
  assert.ok(!ops.some((o) => o[0] === "roundRect"));
  // The newest bar eased twice towards 1: 0.55, then 0.7975.
  assert.ok(Math.abs(shown[21] - 0.7975) < 1e-12);
  assert.equal(shown[0], 0);

  const { canvas: c2, sizes: s2 } = recording_canvas(88, 20);
  c2._w = 88;
  c2._h = 20;
  draw_meter(c2, history, new Array(22).fill(0), undefined);
  assert.deepEqual(s2, [], "ratio 1 and a matching store: nothing is set");
});

test("rounded bar path: starts on the top edge and turns clockwise through four corners", () => {
  const ops = [];
  const ctx = new Proxy({}, { get: (_, k) => (...a) => ops.push([k, ...a]) });
  trace_round_rect(ctx, 10, 5, 2.4, 8, 1.2);
  const q = Math.PI / 2;
  assert.deepEqual(ops[0], ["moveTo", 11.2, 5]);
  const arcs = ops.filter((o) => o[0] === "arc");
  assert.equal(arcs.length, 4);
  const centres = arcs.map((a) => [+a[1].toFixed(6), +a[2].toFixed(6), a[4], a[5]]);
  assert.deepEqual(centres, [
    [11.2, 6.2, -q, 0],
    [11.2, 11.8, 0, q],
    [11.2, 11.8, q, 2 * q],
    [11.2, 6.2, 2 * q, 3 * q],
  ]);
  assert.deepEqual(ops.at(-1), ["closePath"]);
});
