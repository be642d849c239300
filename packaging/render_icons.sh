#!/usr/bin/env bash
# Renders the program's icon (icons/halvorn-data-logger.svg) to the PNG sizes
# the desktop's icon theme looks for. Run after changing the SVG; the PNGs are
# committed so that building the package needs no SVG renderer.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" "$here/icons/halvorn-data-logger.svg" \
    -o "$here/icons/halvorn-data-logger-$size.png"
done
# The Windows icon (in the executable and the installer) from the same PNGs.
python3 "$here/make_ico.py" "$here/icons/halvorn-data-logger.ico" \
  "$here"/icons/halvorn-data-logger-{16,24,32,48,64,128,256}.png
