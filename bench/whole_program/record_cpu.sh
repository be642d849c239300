#!/usr/bin/env bash
# CPU use of the headless `halvorn-data-logger record` while board_sim streams
# 850 samples/s: the recorder is started on board_sim's link with
# --frequency 850 (board_sim's RX line confirms "f850"), then utime+stime of
# the recorder (fields 14 and 15 of /proc/PID/stat) are read at the start and
# the end of SECONDS seconds and given in % of one core. The recorder is ended
# with SIGINT, as a user ends it, and its last line (the samples it stored) is
# printed beside board_sim's count of lines sent.
#
# usage: record_cpu.sh [SECONDS]   (default 30)
# Environment: BUILD (default: build-bench of this tree), LOGGER, BOARD_SIM,
# LINK (the board's link path; default: one of this run), OUT (directory for
# the logs; default: a new one in /tmp).
set -euo pipefail

seconds=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build-bench}
logger=${LOGGER:-$build/app/halvorn-data-logger}
board_sim=${BOARD_SIM:-$build/tools/board_sim/board_sim}
out=${OUT:-$(mktemp -d /tmp/halvorn-bench-record.XXXXXX)}
link=${LINK:-$out/board}
mkdir -p "$out"
[[ -x $logger && -x $board_sim ]] || { echo "record_cpu.sh: build $logger and $board_sim first" >&2; exit 2; }

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../bench_lib.sh"

"$board_sim" --link "$link" >"$out/board.log" 2>&1 &
pids+=($!)
wait_for "^board_sim: link " 5 "$out/board.log"

"$logger" record --port "$link" --frequency 850 --data-dir "$out/recordings" >"$out/record.log" 2>&1 &
logger_pid=$!
pids+=("$logger_pid")
wait_for "^RX [0-9.]+ f850$" 10 "$out/board.log"
sleep 3  # past the start: the plot window and the first commits

cpu_ticks() { # utime + stime of process $1; the name field may hold blanks
    local stat
    stat=$(<"/proc/$1/stat")
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    echo $((fields[11] + fields[12]))
}
now() { date +%s.%N; }

first=$(cpu_ticks "$logger_pid")
first_time=$(now)
sleep "$seconds"
last=$(cpu_ticks "$logger_pid")
last_time=$(now)

kill -INT "$logger_pid"
wait "$logger_pid" 2>/dev/null || true
echo "record: $(tail -1 "$out/record.log")"
echo "record CPU, % of one core over ${seconds} s: $(awk -v d="$((last - first))" -v hz="$(getconf CLK_TCK)" \
    -v a="$first_time" -v b="$last_time" 'BEGIN { printf "%.2f", 100 * d / hz / (b - a) }')"
