#!/usr/bin/env bash
# The Windows program's command line under wine reading the simulated board's
# flood (lines as fast as the reader takes them) on COM5: how many lines the
# board sent, how many samples the recording holds (they must be equal), and
# the rate it kept up.
#
# The board floods once the program's frequency command has come, as a board
# starts streaming when asked: what a board sends before the reader has begun
# is dropped on purpose (the reader discards input that was waiting when it
# started), so a flood from the moment the port opens would count lines the
# program never meant to keep. The board ends when the program has read
# everything; its close is the program's "Broken pipe".
#
# usage: bench/windows/wine_flood.sh PROGRAM.exe BOARD_SIM [LINES] [DURATION_S]
# Environment: WINEPREFIX (a prefix set to Windows 10), WINEPATH (Qt's and the
# compiler's DLL folders) unless the DLLs sit beside the program, OUT.
set -euo pipefail
exe=${1:?usage: wine_flood.sh PROGRAM.exe BOARD_SIM [LINES] [DURATION_S]}
board_sim=${2:?usage: wine_flood.sh PROGRAM.exe BOARD_SIM [LINES] [DURATION_S]}
lines=${3:-200000}
duration=${4:-40}
: "${WINEPREFIX:?set WINEPREFIX to a prefix set to Windows 10}"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
out=${OUT:-$(mktemp -d /tmp/halvorn-wine-flood.XXXXXX)}
mkdir -p "$out/data"
rm -f "$out"/data/*.sqlite
link="$out/board"
rm -f "$WINEPREFIX/dosdevices/com5"
ln -s "$link" "$WINEPREFIX/dosdevices/com5"

"$board_sim" --link "$link" --flood --count "$lines" >"$out/board.log" 2>&1 &
board=$!
for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.05; done
start=$(date +%s.%N)
"$wine" "$exe" record --port COM5 --duration "${duration}s" --no-alarms \
    --data-dir "$(winepath -w "$out/data")" >"$out/program.log" 2>&1 &
program=$!
wait "$board"
board_done=$(date +%s.%N)
wait "$program" || true
sent=$(sed -n 's/^board_sim: sent \([0-9]*\) lines/\1/p' "$out/board.log")
recording=$(ls "$out"/data/*.sqlite)
stored=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM sample").fetchone()[0])' "$recording")
echo "flood: sent $sent lines, stored $stored samples ($( [ "$sent" = "$stored" ] && echo equal || echo DIFFERENT))"
awk -v n="$sent" -v a="$start" -v b="$board_done" 'BEGIN { printf "board done after %.1f s (program start included): %.0f lines/s\n", b - a, n / (b - a) }'
echo "logs: $out"
