import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { emit, start } from "./harness.mjs";

let env;
before(async () => {
  env = await start();
});
after(() => env?.close());

// An audio context that records the notes it is asked to play.
function fake_audio() {
  window.__notes = [];
  window.__contexts = 0;
  window.AudioContext = class {
    constructor() {
      window.__contexts++;
      this.state = "suspended";
      this.currentTime = 5;
      this.destination = {};
      this.resumes = 0;
      window.__ctx = this;
    }
    resume() {
      this.resumes++;
      return Promise.resolve();
    }
    createOscillator() {
      const note = {};
      window.__notes.push(note);
      return {
        frequency: { setValueAtTime: (v, t) => Object.assign(note, { freq: v, t0: +(t - 5).toFixed(6) }) },
        connect() {},
        start: (t) => (note.start = +(t - 5).toFixed(6)),
        stop: (t) => (note.stop = +(t - 5).toFixed(6)),
      };
    }
    createGain() {
      const ramps = [];
      window.__notes.at(-1).gain = ramps;
      return {
        gain: {
          setValueAtTime: (v) => ramps.push(["set", v]),
          linearRampToValueAtTime: (v, t) => ramps.push(["linear", v, +(t - 5).toFixed(6)]),
          exponentialRampToValueAtTime: (v, t) => ramps.push(["exp", v, +(t - 5).toFixed(6)]),
        },
        connect() {},
      };
    }
  };
}

// An audio context whose clock runs (on the page's clock) only while it is running, and whose
// state follows suspend() and resume(); the page's frame requests are counted too.
function stateful_audio() {
  window.__audio = { states: [], notes: [], resumes: 0, suspends: 0 };
  const log = window.__audio;
  window.AudioContext = class {
    constructor() {
      this.state = "suspended";
      this.time = 5;
      this.since = null;
      this.destination = {};
      window.__ctx = this;
    }
    get currentTime() {
      return this.since === null ? this.time : this.time + (performance.now() - this.since) / 1000;
    }
    resume() {
      log.resumes++;
      return Promise.resolve().then(() => {
        if (this.state === "running") return;
        this.since = performance.now();
        this.state = "running";
        log.states.push("running");
      });
    }
    suspend() {
      log.suspends++;
      return Promise.resolve().then(() => {
        if (this.state === "suspended") return;
        this.time = this.currentTime;
        this.since = null;
        this.state = "suspended";
        log.states.push("suspended");
      });
    }
    createOscillator() {
      const note = { at: this.currentTime };
      log.notes.push(note);
      return {
        frequency: { setValueAtTime: (v, t) => Object.assign(note, { freq: v, t0: t }) },
        connect() {},
        start() {},
        stop: (t) => (note.stop = t),
      };
    }
    createGain() {
      const p = { setValueAtTime() {}, linearRampToValueAtTime() {}, exponentialRampToValueAtTime() {} };
      return { gain: p, connect() {} };
    }
  };
  // Every pending animation frame request of the page.
  const request = window.requestAnimationFrame.bind(window);
  const cancel = window.cancelAnimationFrame.bind(window);
  const frames = (window.__frames = { pending: new Set(), requested: 0 });
  window.requestAnimationFrame = (fn) => {
    frames.requested++;
    const id = request((t) => {
      frames.pending.delete(id);
      fn(t);
    });
    frames.pending.add(id);
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    frames.pending.delete(id);
    cancel(id);
  };
}

function broken_audio() {
  window.AudioContext = class {
    constructor() {
      throw new Error("no audio device");
    }
  };
}

async function open_hud(opts = {}) {
  const page = await env.open({ hash: "#hud", clock: true, init: fake_audio, ...opts });
  // The page's clock is paused: frames (and with them the view's start-up effect) run only as the
  // test moves the clock on.
  for (let i = 0; i < 500; i++) {
    const ok = await page.evaluate(() =>
      ["recording-changed", "status", "cue", "audio-level"].every((e) => window.__mock.listening(e) > 0),
    );
    if (ok) break;
    await page.clock.runFor(20);
  }
  return page;
}

const shown = (page) =>
  page.evaluate(() => {
    const hud = document.querySelector(".hud");
    if (!hud) return document.getElementById("root").childNodes.length === 0 ? "nothing" : "other";
    if (hud.querySelector(".hud-dot") && hud.querySelector("canvas.hud-canvas")) return "meter";
    if (hud.querySelector(".hud-spinner")) return "spinner " + hud.querySelector(".hud-label").textContent;
    return "other";
  });

test("display states and their return timers", async () => {
  const page = await open_hud();
  assert.ok(await page.evaluate(() => document.body.classList.contains("hud-body")));
  assert.equal(await shown(page), "nothing");

  const steps = [
    ["recording-changed", true, 0, "meter"],
    ["status", "", 0, "meter"],
    ["status", "挿入失敗: 前の認識", 0, "meter"],
    [null, null, 200000, "meter"],
    ["recording-changed", false, 0, "spinner 認識中…"],
    [null, null, 100000, "spinner 認識中…"],
    ["status", "AI整形中…", 0, "spinner AI整形中…"],
    [null, null, 119000, "spinner AI整形中…"],
    [null, null, 1000, "nothing"],
    ["status", "認識エラー: 失敗", 0, "spinner 認識エラー: 失敗"],
    [null, null, 2990, "spinner 認識エラー: 失敗"],
    [null, null, 10, "nothing"],
    ["status", "認識中…", 0, "spinner 認識中…"],
    ["recording-changed", true, 0, "meter"],
    [null, null, 130000, "meter"],
    ["recording-changed", false, 0, "spinner 認識中…"],
    ["status", "", 0, "nothing"],
    [null, null, 130000, "nothing"],
  ];
  for (const [event, payload, wait, want] of steps) {
    if (event) await emit(page, event, payload);
    // Jumping ahead fires due timers once without running every frame in between.
    if (wait) await page.clock.fastForward(wait);
    assert.equal(await shown(page), want, `${event} ${JSON.stringify(payload)} +${wait}`);
  }
  await page.done();
});

test("the meter canvas: size, backing store at the pixel ratio, drawn bars", async () => {
  for (const [scale, store] of [
    [1, [88, 20]],
    [1.5, [132, 30]],
  ]) {
    const page = await open_hud({ scale });
    await emit(page, "recording-changed", true);
    for (const level of [0.2, 0.5, null, 0.3]) await emit(page, "audio-level", level);
    await page.clock.runFor(200);
    const canvas = await page.evaluate(() => {
      const c = document.querySelector(".hud-canvas");
      const box = c.getBoundingClientRect();
      const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 3; i < px.length; i += 4) if (px[i] > 0) lit++;
      return { css: [box.width, box.height], store: [c.width, c.height], lit };
    });
    assert.deepEqual(canvas.css, [88, 20], `scale ${scale}`);
    assert.deepEqual(canvas.store, store, `scale ${scale}`);
    assert.ok(canvas.lit > 0, "bars are drawn");
    await page.done();
  }
});

test("cues play on one context, resumed when suspended", async () => {
  const page = await open_hud();
  await emit(page, "cue", "start");
  await emit(page, "cue", "cancel");
  const got = await page.evaluate(() => ({ notes: window.__notes, contexts: window.__contexts, resumes: window.__ctx.resumes }));
  assert.equal(got.contexts, 1);
  assert.equal(got.resumes, 3);
  assert.deepEqual(got.notes, [
    { freq: 660, t0: 0, start: 0, stop: 0.11, gain: [["set", 0], ["linear", 0.06, 0.012], ["exp", 0.0001, 0.09]] },
    { freq: 880, t0: 0.07, start: 0.07, stop: 0.2, gain: [["set", 0], ["linear", 0.06, 0.082], ["exp", 0.0001, 0.18]] },
    { freq: 320, t0: 0, start: 0, stop: 0.17, gain: [["set", 0], ["linear", 0.054, 0.012], ["exp", 0.0001, 0.15]] },
  ]);
  await page.done();
});

test("without an audio context the HUD stays silent and keeps working", async () => {
  const page = await open_hud({ init: broken_audio });
  await emit(page, "cue", "start");
  await emit(page, "recording-changed", true);
  assert.equal(await shown(page), "meter");
  await emit(page, "cue", "stop");
  await emit(page, "recording-changed", false);
  assert.equal(await shown(page), "spinner 認識中…");
  assert.deepEqual(page.logs.filter((l) => l.type === "pageerror"), []);
  await page.done();
});

// Makes the page's window hidden or shown again, as the web view tells its page.
const set_hidden = (page, hidden) =>
  page.evaluate((h) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);

test("the meter and its dot are drawn once per two levels, at that pace without levels, and not at all at rest, at work or hidden", async () => {
  const page = await open_hud({ init: stateful_audio });
  const frames = () => page.evaluate(() => ({ pending: window.__frames.pending.size, requested: window.__frames.requested }));
  const lit = () =>
    page.evaluate(() => {
      const c = document.querySelector(".hud-canvas");
      const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < px.length; i += 4) if (px[i] > 0) n++;
      return n;
    });
  const dot = () => page.evaluate(() => Number(getComputedStyle(document.querySelector(".hud-dot")).opacity));
  // Start-up may have used a frame for its own effects; from here on the idle page asks for none.
  await page.clock.runFor(500);
  let before = await frames();
  await page.clock.runFor(2000);
  let now = await frames();
  assert.deepEqual(now, { pending: 0, requested: before.requested }, "idle: no frames");

  await emit(page, "recording-changed", true);
  assert.equal((await frames()).pending, 1, "a recording asks for a frame at once");
  await page.clock.runFor(50);
  assert.equal(await shown(page), "meter");
  assert.ok((await lit()) > 0, "the bars are drawn before any level comes");

  // No level (a silent or stalled microphone): the dot goes on pulsing at about 15 frames a
  // second, not at the screen's rate.
  before = await frames();
  await page.clock.runFor(1000);
  now = await frames();
  const idle_rate = now.requested - before.requested;
  assert.ok(idle_rate >= 11 && idle_rate <= 16, `about one frame per 66 ms without levels: ${idle_rate}`);

  // Levels every 33 ms: one frame for every two, and the dot's pulse follows the clock.
  const t0 = await dot();
  before = await frames();
  for (let i = 0; i < 30; i++) {
    await emit(page, "audio-level", 0.05 + (i % 5) * 0.05);
    await page.clock.runFor(33);
  }
  now = await frames();
  const level_rate = now.requested - before.requested;
  assert.ok(level_rate >= 11 && level_rate <= 16, `one frame per two levels: ${level_rate}`);
  const opacities = [];
  for (let i = 0; i < 11; i++) {
    await page.clock.runFor(100);
    opacities.push(await dot());
  }
  assert.ok(Math.min(...opacities) < 0.5 && Math.max(...opacities) > 0.9, `the dot pulses: ${t0} ${opacities}`);

  // A hidden HUD draws nothing, and draws again at once when it is shown.
  await set_hidden(page, true);
  await page.clock.runFor(100);
  before = await frames();
  for (let i = 0; i < 10; i++) {
    await emit(page, "audio-level", 0.3);
    await page.clock.runFor(33);
  }
  now = await frames();
  assert.deepEqual(now, { pending: 0, requested: before.requested }, "hidden: no frames");
  await set_hidden(page, false);
  assert.equal((await frames()).pending, 1, "shown again: a frame at once");

  // The spinner turns by itself: a working HUD asks for no frames after the one already pending.
  await emit(page, "recording-changed", false);
  await page.clock.runFor(100);
  before = await frames();
  await page.clock.runFor(5000);
  now = await frames();
  assert.deepEqual(now, { pending: 0, requested: before.requested }, "busy: no frames");
  assert.equal(await shown(page), "spinner 認識中…");

  await emit(page, "status", "挿入失敗: x");
  await page.clock.runFor(3100);
  assert.equal(await shown(page), "nothing");
  assert.equal((await frames()).pending, 0);

  // Back to recording from a resting page: frames again, and the bars are drawn.
  await emit(page, "recording-changed", true);
  assert.equal((await frames()).pending, 1);
  for (const level of [0.3, 0.6, 0.2]) await emit(page, "audio-level", level);
  await page.clock.runFor(200);
  assert.ok((await lit()) > 0, "bars are drawn");
  assert.deepEqual(page.logs.filter((l) => l.type === "pageerror"), []);
  await page.done();
});

test("the spinner turns once in 0.7 s in 7 even steps, with no animation running; a hidden page stops it", async () => {
  const page = await open_hud();
  await emit(page, "recording-changed", false);
  const turn = () =>
    page.evaluate(() => {
      const s = document.querySelector(".hud-spinner");
      const m = /rotate\(([-\d.e]+)deg\)/.exec(s.style.transform);
      return { deg: m ? Math.round(Number(m[1]) * 100) / 100 : 0, animations: document.getAnimations().length };
    });
  const seen = [];
  for (let i = 0; i < 8; i++) {
    seen.push((await turn()).deg);
    await page.clock.runFor(100);
  }
  assert.deepEqual(seen, [0, 51.43, 102.86, 154.29, 205.71, 257.14, 308.57, 0]);
  assert.equal((await turn()).animations, 0, "no CSS animation keeps the display link running");

  await set_hidden(page, true);
  const at = (await turn()).deg;
  await page.clock.runFor(1000);
  assert.equal((await turn()).deg, at, "hidden: the spinner stands");
  await set_hidden(page, false);
  await page.clock.runFor(100);
  assert.notEqual((await turn()).deg, at, "shown again: it turns");

  // A new working state after a rest starts the spinner again from its own timer.
  await emit(page, "status", "挿入失敗: x");
  await page.clock.runFor(3100);
  assert.equal(await shown(page), "nothing");
  await emit(page, "recording-changed", false);
  const first = (await turn()).deg;
  await page.clock.runFor(100);
  assert.equal(Math.round(((await turn()).deg - first + 360) % 360 * 100) / 100, 51.43);
  await page.done();
});

test("the audio context rests between cues and runs again before the next one, notes on schedule", async () => {
  const page = await open_hud({ init: stateful_audio });
  const audio = () =>
    page.evaluate(() => ({ ...window.__audio, state: window.__ctx?.state ?? null, notes: undefined }));
  const notes = () => page.evaluate(() => window.__audio.notes.map((n) => [n.freq, +(n.t0 - n.at).toFixed(6), +(n.stop - n.at).toFixed(6)]));

  await emit(page, "cue", "start");
  await page.clock.runFor(10);
  let a = await audio();
  assert.deepEqual([a.state, a.resumes, a.suspends], ["running", 2, 0]);
  // 660 Hz at once, 880 Hz 70 ms later; the 880 Hz oscillator stops 200 ms after the cue.
  assert.deepEqual(await notes(), [
    [660, 0, 0.11],
    [880, 0.07, 0.2],
  ]);
  await page.clock.runFor(180);
  assert.equal((await audio()).state, "running", "not while the second note sounds");
  await page.clock.runFor(200);
  a = await audio();
  assert.deepEqual([a.state, a.suspends], ["suspended", 1]);
  await page.clock.runFor(20000);
  a = await audio();
  assert.deepEqual(a.states, ["running", "suspended"], "nothing more happens at rest");

  // The next cue wakes the context; its notes keep their spacing on the context's clock.
  await emit(page, "cue", "stop");
  await page.clock.runFor(10);
  assert.equal((await audio()).state, "running");
  assert.deepEqual((await notes()).slice(2), [
    [880, 0, 0.11],
    [620, 0.07, 0.21],
  ]);
  await page.clock.runFor(400);
  a = await audio();
  assert.deepEqual(a.states, ["running", "suspended", "running", "suspended"]);
  assert.equal(a.suspends, 2);
  await page.done();
});

test("the HUD tells its window what it draws, before the frame that paints it", async () => {
  const page = await open_hud();
  const drawn = () => page.evaluate(() => window.__mock.drawn);
  assert.deepEqual(await drawn(), [null], "at rest: nothing");
  const pill = await page.evaluate(() => ({
    x: 0,
    y: 0,
    width: innerWidth,
    height: innerHeight,
    radius: Math.min(innerWidth, innerHeight) / 2,
  }));

  // The page's clock stands still: no frame runs between the event and the look.
  await emit(page, "recording-changed", true);
  assert.deepEqual(await drawn(), [null, pill], "recording: the pill, with fully rounded ends");
  for (const level of [0.4, 0.2]) await emit(page, "audio-level", level);
  await emit(page, "status", "挿入失敗: 前の認識");
  await emit(page, "recording-changed", false);
  await page.clock.runFor(500);
  assert.deepEqual((await drawn()).slice(2), [pill], "working: the same pill again");
  await emit(page, "status", "");
  assert.deepEqual((await drawn()).at(-1), null, "back at rest: nothing");
  await page.done();
});
