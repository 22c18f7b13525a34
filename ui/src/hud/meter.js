// The HUD's level meter: how a level reading becomes a bar value, how the drawn bars follow the
// values, and where each bar goes on the canvas.

export const BARS = 22;
export const NOISE = 0.004;
export const PEAK_FLOOR = 0.012;
export const PEAK_DECAY = 0.97;
export const EXPONENT = 0.45;
export const RISE = 0.55;
export const FALL = 0.2;
export const BAR_WIDTH = 2.4;
export const FULL_BAR = 0.95;
export const GRADIENT = ["#2E9BE6", "#22D3EE", "#2DD4BF"];
export const GLOW = "rgba(34, 211, 238, 0.55)";
export const GLOW_BLUR = 5;

/** One level reading against the running peak: the bar value (0..1) and the new peak. */
export function level_step(x, peak) {
  const u = Math.max(0, (Number(x) || 0) - NOISE);
  const next = Math.max(u, peak * PEAK_DECAY, PEAK_FLOOR);
  return { value: Math.min(1, Math.pow(u / next, EXPONENT)), peak: next };
}

// The easing factors are per frame of a 60 Hz display.
export const FRAME_MS = 1000 / 60;
// The dot beside the meter pulses once in this time: full at the start and the end of a cycle,
// PULSE_LOW half-way, eased in and out like the main window's dot.
export const PULSE_MS = 1100;
export const PULSE_LOW = 0.4;

/**
 * The drawn height moves towards the target: quickly when rising, slowly when falling. `frames`
 * (1 when not given) is how many 60 Hz frames the step stands for: a meter drawn only when a new
 * level arrives eases as far in one step as a meter drawn every frame would in that time.
 */
export function ease(shown, target, frames = 1) {
  const f = target > shown ? RISE : FALL;
  return shown + (target - shown) * (frames === 1 ? f : 1 - Math.pow(1 - f, frames));
}

// CSS's "ease", cubic-bezier(0.25, 0.1, 0.25, 1), at progress p (0..1).
function css_ease(p) {
  const curve = (t, a, b) => 3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 24; i++) {
    const mid = (lo + hi) / 2;
    if (curve(mid, 0.25, 0.25) < p) lo = mid;
    else hi = mid;
  }
  return curve((lo + hi) / 2, 0.1, 1);
}

/**
 * The pulsing dot's opacity `ms` milliseconds into its pulse: 1 falling to PULSE_LOW over the first
 * half of the cycle and back over the second, each half eased.
 */
export function pulse_opacity(ms) {
  const phase = (((ms % PULSE_MS) + PULSE_MS) % PULSE_MS) / PULSE_MS;
  const e = css_ease(phase < 0.5 ? phase * 2 : phase * 2 - 1);
  return phase < 0.5 ? 1 - (1 - PULSE_LOW) * e : PULSE_LOW + (1 - PULSE_LOW) * e;
}

/** The canvas backing store for a w x h CSS-pixel canvas at pixel ratio r. */
export function backing_size(w, h, r) {
  return { width: Math.round(w * r), height: Math.round(h * r) };
}

/** Bar i (0 = oldest, left) of a w x h canvas at drawn height `shown` (0..1). */
export function bar_rect(i, shown, w, h) {
  const gap = (w - BARS * BAR_WIDTH) / (BARS + 1);
  const height = Math.max(BAR_WIDTH, shown * h * FULL_BAR);
  return {
    x: gap + i * (BAR_WIDTH + gap),
    y: h / 2 - height / 2,
    width: BAR_WIDTH,
    height,
    radius: Math.min(1.2, BAR_WIDTH / 2, height / 2),
  };
}

/** Traces a rectangle with rounded corners as one closed path, clockwise from the top edge. */
export function trace_round_rect(ctx, x, y, w, h, r) {
  const q = Math.PI / 2;
  ctx.moveTo(x + r, y);
  ctx.lineTo(x + w - r, y);
  ctx.arc(x + w - r, y + r, r, -q, 0);
  ctx.lineTo(x + w, y + h - r);
  ctx.arc(x + w - r, y + h - r, r, 0, q);
  ctx.lineTo(x + r, y + h);
  ctx.arc(x + r, y + h - r, r, q, 2 * q);
  ctx.lineTo(x, y + r);
  ctx.arc(x + r, y + r, r, 2 * q, 3 * q);
  ctx.closePath();
}

/**
 * Draws one frame of the meter on `canvas` from the level `history`, easing `shown` in place by
 * `frames` 60 Hz frames (1 when not given). The backing store is resized only when its size
 * differs from what the canvas needs.
 */
export function draw_meter(canvas, history, shown, ratio, frames = 1) {
  const r = ratio || 1;
  const box = canvas.getBoundingClientRect();
  const w = box.width;
  const h = box.height;
  const size = backing_size(w, h, r);
  if (canvas.width !== size.width) canvas.width = size.width;
  if (canvas.height !== size.height) canvas.height = size.height;

  for (let i = 0; i < BARS; i++) shown[i] = ease(shown[i], history[i], frames);
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.setTransform(r, 0, 0, r, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const fill = ctx.createLinearGradient(0, 0, w, 0);
  fill.addColorStop(0, GRADIENT[0]);
  fill.addColorStop(0.5, GRADIENT[1]);
  fill.addColorStop(1, GRADIENT[2]);
  ctx.fillStyle = fill;
  ctx.shadowColor = GLOW;
  ctx.shadowBlur = GLOW_BLUR;
  for (let i = 0; i < BARS; i++) {
    const b = bar_rect(i, shown[i], w, h);
    ctx.beginPath();
    trace_round_rect(ctx, b.x, b.y, b.width, b.height, b.radius);
    ctx.fill();
  }
}
