import { test } from "node:test";
import assert from "node:assert/strict";
import { error_text, keycap_name, mb } from "../../src/format.js";
import { NO_RECORD, apply_theme, follows_system, theme_value } from "../../src/theme.js";

test("key-cap names", () => {
  const cases = [
    ["AltRight", "Right Alt"],
    ["AltLeft", "Left Alt"],
    ["ControlRight", "ControlRight"],
    ["F9", "F9"],
    ["", ""],
  ];
  for (const [hotkey, want] of cases) assert.equal(keycap_name(hotkey), want, hotkey);
});

test("MB rounds to the nearest whole mebibyte, halves up", () => {
  const cases = [
    [0, 0],
    [400000, 0],
    [524287, 0],
    [524288, 1], // exactly half
    [1572864, 2], // 1.5
    [3 * 1048576 + 100, 3],
    [8 * 1048576, 8],
    [466 * 1048576 - 1, 466],
  ];
  for (const [bytes, want] of cases) assert.equal(mb(bytes), want, String(bytes));
});

test("error_text shows a command's text unchanged", () => {
  assert.equal(error_text("ダウンロード失敗: 404"), "ダウンロード失敗: 404");
  assert.equal(error_text(new Error("boom")), "boom");
  assert.equal(error_text(42), "42");
});

test("theme value and whether the system preference is followed", () => {
  const cases = [
    // theme, system dark?, attribute, follows later changes
    ["light", true, "light", false],
    ["dark", false, "dark", false],
    ["system", true, "dark", true],
    ["system", false, "light", true],
    [NO_RECORD, true, "dark", true],
    ["sepia", true, "dark", false],
    [undefined, false, "light", false],
  ];
  for (const [theme, dark, attr, follows] of cases) {
    assert.equal(theme_value(theme, dark), attr, String(theme));
    assert.equal(follows_system(theme), follows, String(theme));
  }
});

test("apply_theme follows a changing preference only where the rule says so", () => {
  const media = {
    matches: false,
    handlers: new Set(),
    addEventListener(_, h) {
      this.handlers.add(h);
    },
    removeEventListener(_, h) {
      this.handlers.delete(h);
    },
    flip(v) {
      this.matches = v;
      for (const h of this.handlers) h();
    },
  };
  const root = { attrs: {}, setAttribute(k, v) { this.attrs[k] = v; } };

  const stop_system = apply_theme(root, "system", media);
  assert.equal(root.attrs["data-theme"], "light");
  media.flip(true);
  assert.equal(root.attrs["data-theme"], "dark");
  stop_system();
  assert.equal(media.handlers.size, 0);

  apply_theme(root, "light", media);
  media.flip(false);
  media.flip(true);
  assert.equal(root.attrs["data-theme"], "light");
  assert.equal(media.handlers.size, 0);
});
