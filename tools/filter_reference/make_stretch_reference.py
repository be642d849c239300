#!/usr/bin/python3
"""Writes records whose sampling rate changes or that resume after a gap, with
their filtered columns computed independently with scipy: each stretch of one
rate between gaps filtered on its own, at its own rate. The tests of the
stretch filter (tests/processing/stretches_test.cpp) and of the session's
save read them.

Run with Debian's interpreter (python3-scipy):

    /usr/bin/python3 tools/filter_reference/make_stretch_reference.py

It rewrites tests/processing/fixtures/stretch_reference.txt. The stretches
are known here by construction; the program must find them from the times.
The program's rules are restated on purpose: times carry the board's three
decimals; a stretch's rate is 1 / the mean of the positive steps between its
last (up to) 200 times, summed in order; the filter is butter_filtfilt's
(see make_butterworth_reference.py).

Format (plain text, whitespace-separated tokens):
    record <name> <samples> <stretches> <order> <cutoff_hz>
    then <stretches> lines:  <begin> <end> <rate_hz>
    then <samples> lines:    <time_s> <raw0> <raw1> <filtered0> <filtered1>
Values are written with %.17g, so they read back exactly.
"""

import os
import sys

os.environ["NPY_DISABLE_CPU_FEATURES"] = (
    "SSSE3 SSE41 POPCNT SSE42 AVX F16C FMA3 AVX2 "
    "AVX512F AVX512CD AVX512_SKX AVX512_CLX AVX512_CNL AVX512_ICL")

import numpy as np  # noqa: E402
import scipy  # noqa: E402
from scipy import signal  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "tests", "processing", "fixtures",
                   "stretch_reference.txt")

ORDER = 4
CUTOFF_HZ = 1.0


def board_time(t):
    """A time as the board writes it ("%.3f") and the program reads it."""
    return float("%.3f" % t)


def rate_of(times):
    """The program's estimate: its own arithmetic, in its own order."""
    recent = times[-200:]
    if len(recent) < 3:
        return 20.0
    total = 0.0
    count = 0
    for a, b in zip(recent[:-1], recent[1:]):
        d = b - a
        if d > 0.0:
            total += d
            count += 1
    return 1.0 / (total / count)


def filtfilt(x, cutoff_hz, fs_hz, order):
    if len(x) < max(6, 3 * order):
        return np.array(x, dtype=float)
    nyquist = 0.5 * max(fs_hz, 0.001)
    wn = min(max(cutoff_hz / nyquist, 0.000001), 0.999)
    sos = signal.butter(order, wn, output="sos")
    try:
        return signal.sosfiltfilt(sos, x)
    except ValueError:
        return signal.sosfilt(sos, x)


def make_record(pieces, rng):
    """pieces: (start_s, rate_hz, samples, level0, level1); each piece is one
    stretch, a start of None goes on one step of the new rate after the
    piece before. Returns times, raw0, raw1 and the stretch bounds."""
    times, raw0, raw1, bounds = [], [], [], []
    for start, rate, count, level0, level1 in pieces:
        begin = len(times)
        if start is None:
            start = times[-1] + 1 / rate
        for k in range(count):
            t = board_time(start + k / rate)
            times.append(t)
            # A slow wave, a level of the piece's own and noise: filtering
            # across a boundary would pull each side towards the other.
            raw0.append(level0 + 0.02 * np.sin(2 * np.pi * 0.3 * t) + 0.01 * rng.standard_normal())
            raw1.append(level1 + 0.05 * np.cos(2 * np.pi * 0.1 * t) + 0.02 * rng.standard_normal())
        bounds.append((begin, len(times)))
    return times, raw0, raw1, bounds


def main():
    rng = np.random.default_rng(20261216)
    records = {
        # The board at 20 Hz, then told 100 Hz, then 850 Hz; its first
        # sample at a new rate comes one new step after its last at the old.
        "rates_20_100_850": make_record([
            (0.0, 20.0, 200, 24.0, 5.0),
            (None, 100.0, 500, 24.3, 5.5),
            (None, 850.0, 1700, 23.8, 4.8),
        ], rng),
        # 100 Hz, unplugged for half a minute, resumed at 100 Hz.
        "resume_gap": make_record([
            (0.0, 100.0, 400, 20.0, 1.0),
            (34.0, 100.0, 400, 21.0, 1.6),
        ], rng),
    }
    lines = [
        "# Records with several stretches and their filtered columns, each stretch",
        "# filtered on its own at its own rate.",
        "# Written by tools/filter_reference/make_stretch_reference.py with",
        f"# scipy {scipy.__version__} and numpy {np.__version__}; do not edit by hand.",
    ]
    for name, (times, raw0, raw1, bounds) in records.items():
        f0 = np.array(raw0, dtype=float)
        f1 = np.array(raw1, dtype=float)
        rates = []
        for begin, end in bounds:
            rate = rate_of(times[begin:end])
            rates.append(rate)
            f0[begin:end] = filtfilt(np.array(raw0[begin:end]), CUTOFF_HZ, rate, ORDER)
            f1[begin:end] = filtfilt(np.array(raw1[begin:end]), CUTOFF_HZ, rate, ORDER)
        lines.append("record %s %d %d %d %.17g" % (name, len(times), len(bounds), ORDER, CUTOFF_HZ))
        for (begin, end), rate in zip(bounds, rates):
            lines.append("%d %d %.17g" % (begin, end, rate))
        for i in range(len(times)):
            lines.append("%.17g %.17g %.17g %.17g %.17g" % (times[i], raw0[i], raw1[i], f0[i], f1[i]))
    with open(OUT, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {len(records)} records to {os.path.normpath(OUT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
