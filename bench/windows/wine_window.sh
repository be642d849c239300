#!/usr/bin/env bash
# The Windows program's window under wine on a virtual X server (Xvfb,
# 1280x1050), against the simulated board on COM5 at 850 samples/s:
#
#   - how long from starting it until its window is shown (wine's own start
#     included; the prefix is already made);
#   - its CPU use while both curves are drawn at 850 samples/s: utime+stime of
#     the program's process and of wineserver, read once per second for
#     SECONDS seconds, in % of one core (median, mean, maximum).
#
# The board starts at 20 Hz; the program asks it for 850 Hz once connected,
# from the bench it remembers (set in the registry first); board_sim's RX
# line "f850" confirms it. Compare with bench/whole_program/cpu_usage.sh (the
# Linux build, same board, same screen).
#
# usage: bench/windows/wine_window.sh PROGRAM.exe BOARD_SIM [SECONDS]
# Environment: WINEPREFIX (a prefix set to Windows 10, as
# scripts/test_windows.sh makes), WINEPATH (Qt's and the compiler's DLL
# folders) unless the DLLs sit beside the program, OUT (logs, screenshot).
set -euo pipefail
exe=${1:?usage: wine_window.sh PROGRAM.exe BOARD_SIM [SECONDS]}
board_sim=${2:?usage: wine_window.sh PROGRAM.exe BOARD_SIM [SECONDS]}
seconds=${3:-30}
: "${WINEPREFIX:?set WINEPREFIX to a prefix set to Windows 10}"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
out=${OUT:-$(mktemp -d /tmp/halvorn-wine-window.XXXXXX)}
mkdir -p "$out"
link="$out/board"

pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    "$wineserver" -k >/dev/null 2>&1 || true
}
trap cleanup EXIT
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../bench_lib.sh"

start_xvfb

"$wine" reg add 'HKCU\Software\Halvorn\Halvorn Data Logger\bench' /v frequency /t REG_SZ /d 850 /f >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Halvorn\Halvorn Data Logger\bench' /v port /t REG_SZ /d COM5 /f >/dev/null 2>&1
rm -f "$WINEPREFIX/dosdevices/com5"
ln -s "$link" "$WINEPREFIX/dosdevices/com5"
"$board_sim" --link "$link" --frequency 20 >"$out/board.log" 2>&1 &
pids+=($!)
wait_for "^board_sim: link " 5 "$out/board.log"

start=$(date +%s.%N)
"$wine" "$exe" >"$out/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
window=""
until [ -n "$window" ]; do
    window=$(xdotool search --onlyvisible --name '^Halvorn Data Logger' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    if ! kill -0 "$program_pid" 2>/dev/null ||
        [ "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print (b - a > 60) }')" = 1 ]; then
        import -window root "$out/no-window.png" 2>/dev/null || true
        echo "wine_window.sh: no window within 60 s (screen: $out/no-window.png)" >&2
        exit 1
    fi
    sleep 0.05
done
up=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
echo "window up after $up s"
sleep 1
# The Port field holds COM5 (the remembered bench): Enter connects. On a bare
# Xvfb (no window manager) the first key can go nowhere while wine is still
# settling the window's focus, so it is pressed again until the board sees
# the port opened.
for attempt in 1 2 3 4; do
    xdotool windowactivate "$window" 2>/dev/null || true
    xdotool windowfocus "$window" 2>/dev/null || true
    xdotool key Return
    wait_for "^OPEN " 5 "$out/board.log" 2>/dev/null && break
    [ "$attempt" -lt 4 ] || { echo "wine_window.sh: the program did not connect" >&2; exit 1; }
done
wait_for "^RX [0-9.]+ f850$" 10 "$out/board.log"
sleep 3
import -window root "$out/start.png"

ticks=$(getconf CLK_TCK)
cpu_ticks() {
    local stat
    stat=$(<"/proc/$1/stat")
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    echo $((fields[11] + fields[12]))
}
# This prefix's wineserver: other prefixes may have theirs running. A server
# works in /tmp/.wine-UID/server-DEVICE-INODE, after the prefix's folder.
server_pid=""
prefix_inode=$(printf '%x' "$(stat -c %i "$WINEPREFIX")")
for pid in $(pgrep wineserver); do   # "wineserver64" on Debian
    case "$(readlink "/proc/$pid/cwd" 2>/dev/null)" in *-"$prefix_inode") server_pid=$pid ;; esac
done
[ -n "$server_pid" ] || { echo "wine_window.sh: no wineserver for $WINEPREFIX" >&2; exit 1; }
now() { date +%s.%N; }
: >"$out/samples.txt"
p0=$(cpu_ticks "$program_pid"); s0=$(cpu_ticks "$server_pid"); x0=$(cpu_ticks "$xvfb_pid"); t0=$(now)
first_p=$p0 first_s=$s0 first_t=$t0
for ((i = 1; i <= seconds; i++)); do
    sleep 1
    p1=$(cpu_ticks "$program_pid"); s1=$(cpu_ticks "$server_pid"); x1=$(cpu_ticks "$xvfb_pid"); t1=$(now)
    awk -v p="$((p1 - p0))" -v s="$((s1 - s0))" -v x="$((x1 - x0))" -v a="$t0" -v b="$t1" -v hz="$ticks" \
        'BEGIN { d = b - a; printf "%.2f %.2f %.2f\n", 100*p/hz/d, 100*s/hz/d, 100*x/hz/d }' >>"$out/samples.txt"
    p0=$p1 s0=$s1 x0=$x1 t0=$t1
done
import -window root "$out/end.png"
summary() {
    cut -d' ' -f"$1" "$out/samples.txt" | sort -n | awk '
        { v[NR] = $1; sum += $1 }
        END { median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "median %.1f  mean %.2f  max %.1f", median, sum / NR, v[NR] }'
}
echo "program CPU, % of one core, $seconds one-second samples: $(summary 1)"
echo "wineserver CPU, % of one core: $(summary 2)"
echo "Xvfb CPU, % of one core: $(summary 3)"
echo "whole span, program + wineserver: $(awk -v p="$((p0 - first_p))" -v s="$((s0 - first_s))" -v a="$first_t" -v b="$t0" -v hz="$ticks" 'BEGIN { printf "%.2f", 100*(p+s)/hz/(b-a) }') % of one core"
echo "screenshots: $out/start.png $out/end.png; board log: $out/board.log"
