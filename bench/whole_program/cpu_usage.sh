#!/usr/bin/env bash
# CPU use of the running logger while board_sim streams 850 samples/s, both
# curves shown, on a virtual X server (Xvfb, 1280x1050).
#
# The real program is driven as a user would: xdotool types the board's link
# path into the Port field, clicks Connect, picks 850 in the frequency list and
# clicks Set Frequency; board_sim's RX lines confirm that "f850" arrived.
# Then utime+stime of the logger (fields 14 and 15 of /proc/PID/stat, in clock
# ticks) are read once per second for SECONDS seconds, and each second's CPU
# use is given in % of one core; the median, mean and maximum are printed.
# Xvfb's own CPU use (it receives the drawn images) is printed beside it.
#
# usage: cpu_usage.sh [SECONDS]   (default 30)
# Environment: BUILD (default: build-bench of this tree), LOGGER, BOARD_SIM,
# LINK (the board's link path; default /tmp/halvorn-bench-board),
# OUT (directory for the logs and screenshots; default: a new one in /tmp).
set -euo pipefail

seconds=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build-bench}
logger=${LOGGER:-$build/app/halvorn-data-logger}
board_sim=${BOARD_SIM:-$build/tools/board_sim/board_sim}
out=${OUT:-$(mktemp -d /tmp/halvorn-bench-cpu.XXXXXX)}
link=${LINK:-/tmp/halvorn-bench-board}
mkdir -p "$out"
# Recordings go to a folder of this run: the logger is killed at the end, and
# a user's own folder would then offer that recording for recovery at the next
# start, whose question box would swallow the clicks below.
export XDG_DATA_HOME="$out/data"
# The logger keeps the bench it was left with (port, frequency, window
# size); each run starts from the defaults, whatever the last one left.
export XDG_CONFIG_HOME="$out/config"

for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || { echo "cpu_usage.sh: $tool is missing (apt-get install xvfb xdotool imagemagick)" >&2; exit 2; }
done
[[ -x $logger && -x $board_sim ]] || { echo "cpu_usage.sh: build $logger and $board_sim first" >&2; exit 2; }

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../bench_lib.sh"

start_xvfb

"$board_sim" --link "$link" --frequency 850 >"$out/board.log" 2>&1 &
pids+=($!)
wait_for "^board_sim: link " 5 "$out/board.log"

QT_QPA_PLATFORM=xcb "$logger" >"$out/logger.log" 2>&1 &
logger_pid=$!
pids+=("$logger_pid")

window=$(xdotool search --sync --name "Halvorn Data Logger" | head -1)
xdotool windowmove "$window" 0 0
sleep 1

# The window at 0,0 in its default size (1200x720): the Port field, Connect,
# the frequency list and Set Frequency share the first row of controls; y = 55
# hits that row with or without a menu bar above it.
# Port field: select what it holds and type the link path; then Connect.
xdotool mousemove 150 55 click --repeat 3 1
xdotool key ctrl+a
xdotool type --delay 20 "$link"
xdotool mousemove 406 55 click 1
wait_for "^OPEN " 5 "$out/board.log"
# The logger sends its selected frequency (20 Hz) 0.5 s after connecting.
wait_for "^RX [0-9.]+ f20$" 5 "$out/board.log"

# Frequency list: open it, take the last entry (850), then Set Frequency.
xdotool mousemove 680 55 click 1
sleep 0.5
xdotool key End Return
sleep 0.3
xdotool mousemove 801 55 click 1
wait_for "^RX [0-9.]+ f850$" 5 "$out/board.log"
xdotool mousemove 1270 1040   # pointer away from the controls
sleep 3                        # plot window fills (850 samples = 1 s)
import -window root "$out/start.png"

ticks=$(getconf CLK_TCK)
cpu_ticks() { # utime + stime of process $1; the name field may hold blanks
    local stat
    stat=$(<"/proc/$1/stat")
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    # fields[0] is field 3 (state): utime is field 14, stime field 15.
    echo $((fields[11] + fields[12]))
}
now() { date +%s.%N; }

: >"$out/samples.txt"
previous=$(cpu_ticks "$logger_pid")
previous_x=$(cpu_ticks "$xvfb_pid")
previous_time=$(now)
first_ticks=$previous
first_time=$previous_time
for ((i = 1; i <= seconds; i++)); do
    sleep 1
    current=$(cpu_ticks "$logger_pid")
    current_x=$(cpu_ticks "$xvfb_pid")
    current_time=$(now)
    awk -v d="$((current - previous))" -v dx="$((current_x - previous_x))" \
        -v t0="$previous_time" -v t1="$current_time" -v hz="$ticks" \
        'BEGIN { printf "%.2f %.2f\n", 100 * d / hz / (t1 - t0), 100 * dx / hz / (t1 - t0) }' >>"$out/samples.txt"
    previous=$current previous_x=$current_x previous_time=$current_time
done
import -window root "$out/end.png"
total_ticks=$((previous - first_ticks))
total_time=$(awk -v a="$first_time" -v b="$previous_time" 'BEGIN { print b - a }')

kill "$logger_pid"
wait "$logger_pid" 2>/dev/null || true

echo "samples (logger %, Xvfb % of one core per second): $out/samples.txt"
echo "screenshots: $out/start.png $out/end.png; board log: $out/board.log"
# Median, mean and maximum of column $1 of the samples.
summary() {
    cut -d' ' -f"$1" "$out/samples.txt" | sort -n | awk '
        { v[NR] = $1; sum += $1 }
        END {
            median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "median %.1f  mean %.2f  max %.1f", median, sum / NR, v[NR]
        }'
}
echo "logger CPU, % of one core, $seconds one-second samples: $(summary 1)" \
     "(whole span: $(awk -v t="$total_ticks" -v hz="$ticks" -v s="$total_time" 'BEGIN { printf "%.2f", 100 * t / hz / s }'))"
echo "Xvfb CPU, % of one core: $(summary 2)"
