#!/usr/bin/env bash
# The slow parts of the tests, run by scripts/test after the normal suite has
# passed; each has its own build directory beside the normal one:
#
#   asan  every test, built with AddressSanitizer and UndefinedBehaviorSanitizer
#         (leak checking on)                                  BUILD_DIR-asan
#   tsan  the tests marked TSAN in tests/ (CTest label "tsan": they start no
#         child process), built with ThreadSanitizer           BUILD_DIR-tsan
#   fuzz  the libFuzzer targets, each for HALVORN_FUZZ_SECONDS (default
#         60), where clang++ is present: the line protocol, then the
#         recording reader on crafted files                    BUILD_DIR-fuzz
#
# Usage: scripts/test_sanitizers.sh [BUILD_DIR]   (default: build)
#   HALVORN_QUICK=1                skip all of them (local iteration)
#   HALVORN_SANITIZER_PARTS="tsan fuzz"   run only the parts named
#
# Any sanitizer report fails the run, also one from a child process (the
# simulated board): every report goes to a log folder that must stay empty.
set -euo pipefail
HALVORN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$HALVORN_ROOT/scripts/deps.sh"

if [ "${HALVORN_QUICK:-0}" = 1 ]; then
  echo "HALVORN_QUICK=1: sanitizer and fuzz runs skipped"
  exit 0
fi
halvorn_install_deps

BUILD_DIR="${1:-${HALVORN_BUILD_DIR:-$HALVORN_ROOT/build}}"
PARTS="${HALVORN_SANITIZER_PARTS:-asan tsan fuzz}"
FUZZ_SECONDS="${HALVORN_FUZZ_SECONDS:-60}"
SUPPRESSIONS="$HALVORN_ROOT/tools/sanitizers"
JOBS="$(nproc)"

# Wall and CPU time (user + system, of every process the step waited for) of
# each step, printed at the end: on a busy machine the CPU time is the steadier
# figure.
TIMINGS=()
now() { date +%s; }
TIMES_FILE="$(mktemp)"
# Sets CPU_NOW to the seconds used so far by waited-for children; `times` must
# run in this shell, not in a command substitution's subshell.
cpu_now() {
  times >"$TIMES_FILE"
  CPU_NOW=$(awk 'NR == 2 { gsub(/[ms]/, " "); print $1 * 60 + $2 + $3 * 60 + $4 }' "$TIMES_FILE")
}
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
start_step() { STEP_WALL=$(now); cpu_now; STEP_CPU=$CPU_NOW; }
record() {  # record LABEL, for the step begun by the last start_step
  local wall=$(($(now) - STEP_WALL))
  local cpu
  cpu_now
  cpu=$(awk -v a="$STEP_CPU" -v b="$CPU_NOW" 'BEGIN { printf "%d", b - a }')
  TIMINGS+=("$(printf '%-16s wall %8s   cpu %8s' "$1" "$(minutes "$wall")" "$(minutes "$cpu")")")
}
print_timings() {
  [ ${#TIMINGS[@]} -eq 0 ] && return 0
  echo "== sanitizer and fuzz timings ($(nproc) cores)"
  printf '   %s\n' "${TIMINGS[@]}"
}
trap 'print_timings; rm -f "$TIMES_FILE"' EXIT

# configure DIR SANITIZERS: -O1 keeps the instrumented tests quick while the
# stacks stay readable; without NDEBUG the assertions are on as well.
configure() {
  cmake -S "$HALVORN_ROOT" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DHALVORN_SANITIZE="$2" -DHALVORN_BUILD_BENCHMARKS=OFF >/dev/null
}

# check_reports DIR NAME: fails when a sanitizer wrote any report into DIR.
check_reports() {
  local reports
  reports="$(find "$1" -type f 2>/dev/null)"
  [ -z "$reports" ] && return 0
  echo "$2: sanitizer reports:"
  local file
  for file in $reports; do
    echo "---- $file"
    cat "$file"
  done
  return 1
}

run_asan() {
  local dir="$BUILD_DIR-asan"
  echo "== asan: every test under AddressSanitizer + UndefinedBehaviorSanitizer ($dir)"
  start_step
  configure "$dir" "address;undefined" || return 1
  # Test discovery runs each test binary while building: no leak check there,
  # the run below checks the same code.
  ASAN_OPTIONS=detect_leaks=0 cmake --build "$dir" -j"$JOBS" || return 1
  record "asan build"

  local logs="$dir/sanitizer-reports"
  rm -rf "$logs" && mkdir -p "$logs"
  start_step
  local status=0
  (
    cd "$dir"
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$logs/asan"
    export LSAN_OPTIONS="suppressions=$SUPPRESSIONS/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
    QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$JOBS"
  ) || status=$?
  record "asan tests"
  check_reports "$logs" asan || status=1
  return $status
}

run_tsan() {
  local dir="$BUILD_DIR-tsan"
  echo "== tsan: tests labelled tsan under ThreadSanitizer ($dir)"
  start_step
  configure "$dir" "thread" || return 1
  cmake --build "$dir" -j"$JOBS" --target halvorn_tsan_tests || return 1
  record "tsan build"

  local logs="$dir/sanitizer-reports"
  rm -rf "$logs" && mkdir -p "$logs"
  start_step
  local status=0
  (
    cd "$dir"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SUPPRESSIONS/tsan.supp:log_path=$logs/tsan"
    QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$JOBS" -L tsan
  ) || status=$?
  record "tsan tests"
  check_reports "$logs" tsan || status=1
  return $status
}

# fuzz_target DIR NAME: fuzzes NAME for FUZZ_SECONDS from its committed seeds
# (fuzz/corpus/NAME, only read) and its dictionary (fuzz/NAME.dict); new
# inputs go to the build's own corpus (DIR/corpus/NAME).
fuzz_target() {
  local dir="$1" name="$2"
  mkdir -p "$dir/corpus/$name"
  start_step
  local status=0
  "$dir/${name}_fuzzer" -dict="$HALVORN_ROOT/fuzz/$name.dict" \
    -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/$name-" "$dir/corpus/$name" "$HALVORN_ROOT/fuzz/corpus/$name" \
    >"$dir/$name.log" 2>&1 || status=$?
  record "fuzz ${name%%_*}"
  if [ $status -ne 0 ]; then
    tail -n 60 "$dir/$name.log"
    echo "fuzz: $name failed; the input is under $dir/ ($name-crash-*, $name-timeout-*), the whole log in $dir/$name.log"
    return $status
  fi
  echo "$name:"
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' "$dir/$name.log" || true
}

run_fuzz() {
  local dir="$BUILD_DIR-fuzz"
  if ! command -v clang++ >/dev/null; then
    echo "== fuzz: skipped, clang++ is not installed"
    return 0
  fi
  echo "== fuzz: line protocol and recording reader, ${FUZZ_SECONDS} s each ($dir)"
  start_step
  cmake -S "$HALVORN_ROOT/fuzz" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ >/dev/null || return 1
  cmake --build "$dir" -j"$JOBS" || return 1
  record "fuzz build"

  # Both run even when the first fails, so one run reports both.
  local status=0
  fuzz_target "$dir" line_protocol || status=1
  fuzz_target "$dir" recording_reader || status=1
  return $status
}

# Each part runs whatever an earlier one did; set -e does not reach into a
# function called with ||, so the parts check their own steps.
failed=()
for part in $PARTS; do
  case "$part" in
    asan) run_asan || failed+=(asan) ;;
    tsan) run_tsan || failed+=(tsan) ;;
    fuzz) run_fuzz || failed+=(fuzz) ;;
    *) echo "unknown part '$part' in HALVORN_SANITIZER_PARTS (asan, tsan, fuzz)"; exit 2 ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
