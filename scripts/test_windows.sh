#!/usr/bin/env bash
# The Windows build under wine, in two parts:
#
#  1. The Qt-free core (line protocol, processing) cross-compiled with
#     mingw-w64, its unit tests under wine: the Windows C runtime is where
#     number parsing, locales and file names differ.
#  2. The whole program against the libraries scripts/windows-deps builds
#     from Debian's sources (cached in ~/.cache/halvorn; about 20 minutes on
#     2 cores the first time): its Windows tests under wine, then one run end
#     to end: the simulated board on a pseudo-terminal linked as COM5 in a
#     private wine prefix set to Windows 10, the Windows program recording
#     from it at 100 Hz through an unplug and return, and saving a workbook
#     that the Linux side checks against the recording value for value; then
#     the window as a user tries it (COM5 typed into Port, 850 Hz, Ctrl+S).
#     This part runs on a private X display (Xvfb), as wine's windows need one.
#
# Called by scripts/test; skips with a message when the cross compiler or wine
# is missing (scripts/deps.sh installs both).
#
# Environment: HALVORN_WINDOWS_BUILD_DIR (default build-windows, the core),
# HALVORN_WINDOWS_FULL_BUILD_DIR (default build-windows-full),
# HALVORN_BUILD_DIR (the Linux build with board_sim, default build),
# HALVORN_WINDOWS_PARTS ("core full", the default, or either alone): the
# whole program's part runs when the cache of Windows libraries is complete,
# and says loudly that it skips otherwise (HALVORN_WINDOWS_BUILD_DEPS=1 builds
# the cache first).
# Arguments are passed to ctest.
set -euo pipefail
HALVORN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${HALVORN_WINDOWS_BUILD_DIR:-$HALVORN_ROOT/build-windows}"
FULL_DIR="${HALVORN_WINDOWS_FULL_BUILD_DIR:-$HALVORN_ROOT/build-windows-full}"
LINUX_DIR="${HALVORN_BUILD_DIR:-$HALVORN_ROOT/build}"
PARTS="${HALVORN_WINDOWS_PARTS:-core full}"

wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then wine="$(command -v "$candidate")"; break; fi
done
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || [ -z "$wine" ]; then
  echo "Windows tests skipped: needs x86_64-w64-mingw32-g++-posix and wine (scripts/deps.sh installs them)."
  exit 0
fi
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver || echo true)"
export WINEDEBUG=-all
# No prompts to install wine's .NET and HTML engines, which nothing here uses.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINE="$wine"

# make_prefix FOLDER: a private wine prefix, reporting Windows 10 (Qt 6
# refuses older versions).
make_prefix() {
  export WINEPREFIX="$1"
  if [ ! -f "$WINEPREFIX/.halvorn-win10" ]; then
    echo "Creating the wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v CurrentVersion /d 10.0 /f >/dev/null 2>&1 || true
    "$wine" winecfg /v win10 >/dev/null 2>&1 || true
    "$wineserver" -w 2>/dev/null || true
    touch "$WINEPREFIX/.halvorn-win10"
  fi
  add_wine_fonts
}

# add_wine_fonts: wine's own fonts (fonts-wine) in the prefix's Fonts folder,
# where wine looks for them; wineboot does not always put them there. Without
# Tahoma, the dialog font falls back to one whose line height hides a text
# field's text.
add_wine_fonts() {
  local fonts="$WINEPREFIX/drive_c/windows/Fonts"
  [ -d /usr/share/wine/fonts ] && [ -d "$fonts" ] || return 0
  [ -f "$fonts/tahoma.ttf" ] || cp -n /usr/share/wine/fonts/*.ttf "$fonts/" 2>/dev/null || true
}

status=0
# wine's server now and then drops a program that starts just as the server
# ends after the previous one ("wine client error:0: recvmsg: Connection reset
# by peer"), which says nothing of the program: a test that fails is run up to
# twice more, and CTest's summary still names any that needed it.
ctest_wine=(ctest --output-on-failure --repeat until-pass:3)
end_wine() {
  # wine's server lingers a few seconds after its last program; end it now so
  # nothing outlives the test run.
  "$wineserver" -k 2>/dev/null || true
}
xvfb_pid=""
# start_display: a private X display (Xvfb) for the whole program's part. The
# windows its tests show are real wine windows, which need one: the tray's
# balloon, drawn by wine's shell, and the window tried as a user would. A
# user's own desktop is left alone.
start_display() {
  local display_file
  display_file="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
  done
  DISPLAY=":$(head -n 1 "$display_file")"
  export DISPLAY
  rm -f "$display_file"
}
end_all() {
  end_wine
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap end_all EXIT

if [[ " $PARTS " == *" core "* ]]; then
  make_prefix "$BUILD_DIR/wine"
  cmake -S "$HALVORN_ROOT" -B "$BUILD_DIR" \
    -DCMAKE_TOOLCHAIN_FILE="$HALVORN_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DHALVORN_CORE_ONLY=ON -DHALVORN_WINE="$wine" >/dev/null
  cmake --build "$BUILD_DIR" -j"$(nproc)"
  (cd "$BUILD_DIR" && "${ctest_wine[@]}" -j"$(nproc)" "$@") || status=1
  end_wine
fi

if [[ " $PARTS " == *" full "* ]] && ! "$HALVORN_ROOT/scripts/windows-deps" --print-prefix >/dev/null; then
  if [ "${HALVORN_WINDOWS_BUILD_DEPS:-0}" = 1 ]; then
    echo "Building the Windows libraries first (scripts/windows-deps: about 25 minutes on 2 cores)"
    "$HALVORN_ROOT/scripts/windows-deps"
  else
    # Qt for Windows takes longer to build than a test run may: the whole
    # program's part waits until scripts/windows-deps has filled the cache.
    echo "################################################################################"
    echo "# SKIPPED: the whole Windows program under wine. The Windows libraries are not"
    echo "# built yet: run scripts/windows-deps once (about 25 minutes on 2 cores), or"
    echo "# set HALVORN_WINDOWS_BUILD_DEPS=1 to build them here first."
    echo "################################################################################"
    PARTS="${PARTS//full/}"
  fi
fi

if [[ " $PARTS " == *" full "* ]]; then
  # The Linux side of the Windows tests: the simulated board.
  if [ ! -x "$LINUX_DIR/tools/board_sim/board_sim" ]; then
    cmake -S "$HALVORN_ROOT" -B "$LINUX_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$LINUX_DIR" -j"$(nproc)" --target board_sim
  fi
  deps="$("$HALVORN_ROOT/scripts/windows-deps" | tail -n 1)"
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$HALVORN_ROOT" -B "$FULL_DIR" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$deps/qt/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DHALVORN_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release \
    -DHALVORN_BUILD_BENCHMARKS=OFF -DHALVORN_WINE="$wine" "${launcher[@]}" \
    -DHALVORN_BOARD_SIM="$LINUX_DIR/tools/board_sim/board_sim" >/dev/null
  # The test programs run under wine already while building (CTest asks each
  # for its cases): the display, the prefix and the DLLs' folders come first.
  # Qt's DLLs and the compiler's are found through wine's PATH.
  start_display
  make_prefix "$FULL_DIR/wine"
  WINEPATH="$(winepath -w "$deps/qt/bin");$(winepath -w "$deps/runtime")"
  export WINEPATH
  export QT_QPA_PLATFORM=offscreen
  cmake --build "$FULL_DIR" -j"$(nproc)"
  (cd "$FULL_DIR" && "${ctest_wine[@]}" -j"$(nproc)" "$@") || status=1
  unset QT_QPA_PLATFORM

  timeout 300 /usr/bin/python3 "$HALVORN_ROOT/tests/windows/wine_e2e.py" \
    --exe "$FULL_DIR/app/halvorn-data-logger.exe" \
    --board-sim "$LINUX_DIR/tools/board_sim/board_sim" \
    --work "$FULL_DIR/e2e" --window || status=1
  end_wine
fi
exit "$status"
