#!/usr/bin/env bash
# Renders every icon file from icon.svg (needs rsvg-convert from librsvg2-bin and python3).
# The outputs are committed, so building the program does not need the renderer.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for n in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$n" -h "$n" icon.svg -o "$tmp/$n.png"
done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
cp "$tmp/256.png" logo.png
# icon.ico: six PNG images, 32 first (the default window icon), then 16, 24, 48, 64, 256.
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
sizes = [32, 16, 24, 48, 64, 256]
blobs = [open(f"{tmp}/{n}.png", "rb").read() for n in sizes]
out = struct.pack("<HHH", 0, 1, len(sizes))
offset = 6 + 16 * len(sizes)
for n, b in zip(sizes, blobs):
    dim = 0 if n == 256 else n
    out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(b), offset)
    offset += len(b)
open("icon.ico", "wb").write(out + b"".join(blobs))
PY
