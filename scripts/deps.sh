# Sourced by scripts/run and scripts/test: installs the Debian packages the
# build, the tests and the simulated board need, if any are missing.
HALVORN_PACKAGES=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-serialport-dev libqcustomplot-dev libgl-dev
  libxlsxwriter-dev zlib1g-dev libsqlite3-dev
  # reading a packed workbook back: its zip archive and its XML
  libminizip-dev libexpat1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the command line's options (CLI11, header-only)
  libcli11-dev
  python3 python3-openpyxl locales
  # the recording format's documented pandas example, run by the tests
  python3-pandas
  # the span statistics' independent oracle in the tests
  python3-numpy
  xvfb xauth fonts-dejavu-core
  # the desktop notification test runs on a private session bus
  dbus-daemon dbus-bin
  # the webhook address is kept in the desktop keyring (libsecret); its test
  # runs a real gnome-keyring on a private session bus and reads it back
  libsecret-1-dev gnome-keyring libsecret-tools
  # the whole-program CPU benchmark drives the real window (bench/whole_program/cpu_usage.sh)
  xdotool imagemagick
  # the line protocol's fuzz target: Clang and its libFuzzer/sanitizer runtimes
  # (a recommendation of clang only, so named here)
  clang libclang-rt-14-dev
  # the remote views: the live page's server and stream, MQTT, the QR code
  # of the page's address; the page and the broker in the tests
  qt6-httpserver-dev qt6-websockets-dev libmosquitto-dev libqrencode-dev
  mosquitto mosquitto-clients chromium
  # the Windows cross build of the core and its tests under wine (scripts/test_windows.sh);
  # wine's own fonts (a recommendation only): Windows programs' dialog font is
  # Tahoma there, and without it wine picks a font whose line height puts a
  # text field's text outside the field
  g++-mingw-w64-x86-64-posix wine wine64 fonts-wine
)
# npm fetches the live page's chart library (uPlot, pinned) at configure
# time; a machine with Node.js from elsewhere has npm already.
command -v npm >/dev/null 2>&1 || HALVORN_PACKAGES+=(npm)
# What scripts/package needs beyond the build: the checks of the package.
HALVORN_PACKAGING_PACKAGES=(dpkg-dev file lintian desktop-file-utils appstream)

# halvorn_install_deps [PACKAGE...]: installs the given packages, or
# HALVORN_PACKAGES when none is named, if any are missing.
halvorn_install_deps() {
  local missing=()
  local p
  local wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${HALVORN_PACKAGES[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# halvorn_build BUILD_DIR [TARGET...]: configures in Release and builds the
# given targets (all of them when none is named).
halvorn_build() {
  local build_dir="$1"
  shift
  cmake -S "$HALVORN_ROOT" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build "$build_dir" -j"$(nproc)" --target "$@"
  else
    cmake --build "$build_dir" -j"$(nproc)"
  fi
}
