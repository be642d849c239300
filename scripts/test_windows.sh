#!/usr/bin/env bash
# Cross-compiles the Qt-free core (line protocol, processing) and its unit
# tests for 64-bit Windows with mingw-w64, and runs the tests under wine: the
# Windows C runtime is where number parsing, locales and file names differ.
# Called by scripts/test; skips with a message when the cross compiler or wine
# is missing (scripts/deps.sh installs both).
#
# Environment: HALVORN_WINDOWS_BUILD_DIR (default build-windows); arguments
# are passed to ctest.
set -euo pipefail
HALVORN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${HALVORN_WINDOWS_BUILD_DIR:-$HALVORN_ROOT/build-windows}"

wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then wine="$(command -v "$candidate")"; break; fi
done
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || [ -z "$wine" ]; then
  echo "Windows core tests skipped: needs x86_64-w64-mingw32-g++-posix and wine (scripts/deps.sh installs them)."
  exit 0
fi

# A private wine prefix inside the build tree, no debug chatter, and no
# prompts to install wine's .NET and HTML engines, which nothing here uses.
export WINEPREFIX="$BUILD_DIR/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$BUILD_DIR"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the wine prefix $WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
fi

cmake -S "$HALVORN_ROOT" -B "$BUILD_DIR" \
  -DCMAKE_TOOLCHAIN_FILE="$HALVORN_ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DHALVORN_CORE_ONLY=ON -DHALVORN_WINE="$wine" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
cd "$BUILD_DIR"
status=0
ctest --output-on-failure -j"$(nproc)" "$@" || status=$?
# wine's server lingers a few seconds after its last program; end it now so
# nothing outlives the test run.
"$(dirname "$wine")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
exit "$status"
