#!/usr/bin/env bash
# Soak of the whole program (not part of the tests): builds bench_soak and
# board_sim, then floods the real program with COUNT data lines (default
# 3,000,000) and saves the whole record as a workbook. It prints sent, stored
# and in-the-file counts, memory per stored sample, the longest GUI-thread
# gaps and the export's outcome, and fails unless
#   sent = stored = in the file, memory <= 40 B per stored sample,
#   no GUI-thread gap over 1 s, and the save succeeded with every sample.
# Figures and method: docs/reliability.md.
#
# usage: bench/whole_program/soak.sh [COUNT]
#   HALVORN_BUILD_DIR   build folder (default: build-soak beside the source,
#                       configured Release if missing)
#   extra options go to bench_soak through SOAK_ARGS, e.g. SOAK_ARGS="--keep"
set -euo pipefail
HALVORN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${HALVORN_BUILD_DIR:-$HALVORN_ROOT/build-soak}"
COUNT="${1:-3000000}"

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$HALVORN_ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target bench_soak board_sim

# shellcheck disable=SC2086  # SOAK_ARGS is a list of options
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" \
  /usr/bin/time -f 'soak: %e s wall, %U s user, %S s system, max RSS %M kB' \
  "$BUILD_DIR/bench/whole_program/bench_soak" --count "$COUNT" ${SOAK_ARGS:-}
