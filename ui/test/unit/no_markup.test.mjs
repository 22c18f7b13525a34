import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

// Texts from the back end, the network or the user are only ever inserted as text: no page source
// may build markup from strings.
test("no page source inserts raw markup", () => {
  const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../src");
  const files = fs.readdirSync(src, { recursive: true }).filter((f) => /\.(jsx?|mjs)$/.test(f));
  assert.ok(files.length > 5);
  const banned = /dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write|createContextualFragment/;
  const offenders = files.filter((f) => banned.test(fs.readFileSync(path.join(src, f), "utf8")));
  assert.deepEqual(offenders, []);
});
