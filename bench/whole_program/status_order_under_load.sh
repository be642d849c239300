#!/bin/bash
# The two tests that once failed only under load, each run N times (50 by
# default) while busy loops keep every core busy, and the passes counted:
#   SessionTest.ConnectAsksForTheFrequencyHalfASecondLaterAndTheCommandReachesTheBoard
#     (the frequency command's own status before the board's answer to it)
#   BoardLink.AnUnaskedFrequencyNoticeChangesOnlyWhatIsShown
#     (the current-temperature labels as new as the record)
#
# Usage: bench/whole_program/status_order_under_load.sh [build folder] [runs]
# Needs session_test, board_link_e2e_test and board_sim built in the build
# folder (default: build). Prints one line per test: "<name>: P/N passed";
# exits non-zero when any run failed, with the failed runs' output kept in
# the log folder it names.

set -u
build=$(realpath "${1:-build}")
runs=${2:-50}
out=$(mktemp -d "${TMPDIR:-/tmp}/status_order.XXXXXX")
pids=()

cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT INT TERM

session_test=$build/tests/session/session_test
e2e_test=$build/tests/e2e/board_link_e2e_test
for exe in "$session_test" "$e2e_test"; do
    [[ -x $exe ]] || { echo "${0##*/}: $exe is not built" >&2; exit 2; }
done

# The load: one busy loop per core, at the tests' own priority, as a
# machine running the whole suite with -j2 (or anything else) would be.
cores=$(nproc)
for _ in $(seq "$cores"); do
    bash -c 'while :; do :; done' &
    pids+=("$!")
done
echo "load: $cores busy loops; logs in $out"

failed=0
run_test() {
    local name=$1 exe=$2 filter=$3
    local passed=0
    for i in $(seq "$runs"); do
        if (cd "$(dirname "$exe")" && QT_QPA_PLATFORM=offscreen "$exe" --gtest_filter="$filter") >"$out/$name.$i.log" 2>&1; then
            passed=$((passed + 1))
            rm -f "$out/$name.$i.log"
        else
            failed=1
        fi
    done
    echo "$name: $passed/$runs passed"
}

run_test session "$session_test" \
    'SessionTest.ConnectAsksForTheFrequencyHalfASecondLaterAndTheCommandReachesTheBoard'
run_test board_link "$e2e_test" 'BoardLink.AnUnaskedFrequencyNoticeChangesOnlyWhatIsShown'
exit "$failed"
