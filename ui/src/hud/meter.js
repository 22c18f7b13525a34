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

/** The drawn height moves towards the target: quickly when rising, slowly when falling. */
export function ease(shown, target) {
  return shown + (target - shown) * (target > shown ? RISE : FALL);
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
 * Draws one frame of the meter on `canvas` from the level `history`, easing `shown` in place.
 * The backing store is resized only when its size differs from what the canvas needs.
 */
export function draw_meter(canvas, history, shown, ratio) {
  const r = ratio || 1;
  const box = canvas.getBoundingClientRect();
  const w = box.width;
  const h = box.height;
  const size = backing_size(w, h, r);
  if (canvas.width !== size.width) canvas.width = size.width;
  if (canvas.height !== size.height) canvas.height = size.height;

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
    shown[i] = ease(shown[i], history[i]);
    const b = bar_rect(i, shown[i], w, h);
    ctx.beginPath();
    trace_round_rect(ctx, b.x, b.y, b.width, b.height, b.radius);
    ctx.fill();
  }
}
