#!/usr/bin/env bash
# `halvorn-data-logger export --csv` of a long recording against what its
# parts cost alone: reading the file with SQLite (the sqlite3 shell decoding
# every value of every sample row) and the CSV writer's own time
# (bench_export's CSV of 1,000,000 rows from memory; scale it), and its peak
# memory against the process's base (the same program listing an empty
# folder). Times are wall-clock and CPU (user + system) seconds.
#
#     bench/whole_program/cli_export.sh BUILD_DIR [SAMPLES] [RUNS]
#
# Needs python3, sqlite3 and /usr/bin/time. The recording is made once per
# sample count in $TMPDIR and kept for later runs.
set -euo pipefail
build="${1:?usage: cli_export.sh BUILD_DIR [SAMPLES] [RUNS]}"
samples="${2:-10000000}"
runs="${3:-3}"
program="$build/app/halvorn-data-logger"
work="${TMPDIR:-/tmp}/halvorn-cli-export-bench"
mkdir -p "$work"
recording="$work/record-$samples.sqlite"

if [ ! -f "$recording" ]; then
  echo "making a recording of $samples samples at 850 Hz…" >&2
  python3 - "$recording" "$samples" <<'PY'
import math, sqlite3, sys
path, n = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(path)
db.executescript("""
PRAGMA application_id=1212962386; PRAGMA user_version=1;
CREATE TABLE recording (id INTEGER PRIMARY KEY CHECK (id = 1), start_utc TEXT NOT NULL,
  start_local TEXT NOT NULL, port TEXT NOT NULL, conversion_factor REAL NOT NULL,
  program_version TEXT NOT NULL, end_utc TEXT, end_reason TEXT);
CREATE TABLE sample (seq INTEGER PRIMARY KEY, time_s, ch1_c, ch2_c);
CREATE TABLE event (id INTEGER PRIMARY KEY, time_utc TEXT NOT NULL, sample_seq INTEGER NOT NULL,
  kind TEXT NOT NULL, detail TEXT NOT NULL);
""")
db.execute("INSERT INTO recording VALUES (1, '2026-12-16T00:00:00.000Z', '2026-12-16T01:00:00.000+01:00', "
           "'/dev/ttyACM0', 13.33, 'bench', '2026-12-20T00:00:00.000Z', 'disconnect')")
def rows():
    for i in range(n):
        yield (i + 1, round(i / 850.0, 3), 24.0 + 0.3 * math.sin(i * 1e-4) + 0.0133 * (i % 7),
               25.0 + 0.2 * math.cos(i * 2e-4) + 0.0133 * (i % 5))
db.executemany("INSERT INTO sample VALUES (?, ?, ?, ?)", rows())
db.commit()
db.close()
PY
fi

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

mkdir -p "$work/empty"
base_kb=$(peak_kb "$program" list --data-dir "$work/empty")
echo "base (list of an empty folder): $((base_kb / 1024)) MB peak"
for run in $(seq "$runs"); do
  rm -f "$work/out.csv"
  read -r export_s export_cpu export_kb < <( { /usr/bin/time -f "%e %U %S %M" "$program" export "$recording" --csv \
      -o "$work/out.csv" >/dev/null; } 2>&1 | tail -1 | awk '{print $1, $2 + $3, $4}')
  read -r read_s read_cpu < <( { /usr/bin/time -f "%e %U %S" sqlite3 "$recording" \
      "SELECT count(seq), sum(time_s), sum(ch1_c), sum(ch2_c) FROM sample" >/dev/null; } 2>&1 | tail -1 |
      awk '{print $1, $2 + $3}')
  echo "run $run: export --csv ${export_s} s (CPU ${export_cpu} s), peak $((export_kb / 1024)) MB" \
       "($(((export_kb - base_kb) / 1024)) MB above base); SQLite alone ${read_s} s (CPU ${read_cpu} s)"
done
echo "the CSV writer alone (bench_export, its own row count, csv_s):"
"$build/bench/bench_export" --benchmark_filter=WriteCsvVsPandas 2>/dev/null | grep -i csv
ls -l "$work/out.csv"
