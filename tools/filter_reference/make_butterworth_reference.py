#!/usr/bin/python3
"""Writes the reference values that tests/processing/butterworth_test.cpp checks
butter_filtfilt against, computed independently with scipy.

Run with Debian's interpreter (python3-scipy):

    /usr/bin/python3 tools/filter_reference/make_butterworth_reference.py

It rewrites tests/processing/fixtures/butterworth_reference.txt. The program's
rules around the filter are restated here on purpose (length threshold, rate
floor, cutoff clip, short series left unchanged) so that the values are
what butter_filtfilt must return, not merely what scipy returns.

Format (plain text, one token per line after the header lines):
    signal <name> <length>          followed by <length> input values
    case <signal> <length> <order> <fs_hz> <cutoff_hz>
                                    followed by <length> expected values;
                                    the input is the first <length> values
                                    of the named signal
Values are written with %.17g, so they read back exactly.
"""

import os
import sys

# numpy picks SIMD versions of some functions (tan among them) by CPU; they can
# differ from the C library in the last bit. Baseline code makes the values
# independent of the machine that generates them.
os.environ["NPY_DISABLE_CPU_FEATURES"] = (
    "SSSE3 SSE41 POPCNT SSE42 AVX F16C FMA3 AVX2 "
    "AVX512F AVX512CD AVX512_SKX AVX512_CLX AVX512_CNL AVX512_ICL")

import numpy as np  # noqa: E402
import scipy  # noqa: E402
from scipy import signal  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "tests", "processing", "fixtures",
                   "butterworth_reference.txt")

LENGTH = 1000


def make_signals():
    i = np.arange(LENGTH, dtype=float)
    rng = np.random.default_rng(20240611)
    return {
        "steady": np.full(LENGTH, 25.0),
        "step": np.where(i < LENGTH // 2, 20.0, 30.0),
        "ramp": 20.0 + 0.01 * i,
        "noise": 25.0 + 0.05 * rng.standard_normal(LENGTH),
        # Around 0 °C, so that values cross zero.
        "sine": 2.0 * np.sin(2.0 * np.pi * i / 50.0),
    }


def expected(x, cutoff_hz, fs_hz, order):
    """What butter_filtfilt must return."""
    if len(x) <= 3 * (order + 1):
        # Too short for sosfiltfilt's edge padding: unchanged, never a
        # forward pass from rest.
        return x.copy()
    nyquist = 0.5 * max(fs_hz, 0.001)
    wn = min(max(cutoff_hz / nyquist, 0.000001), 0.999)
    sos = signal.butter(order, wn, output="sos")
    return signal.sosfiltfilt(sos, x)


# (signal, length, order, fs_hz, cutoff_hz)
CASES = [
    # Full length, order 4, across rates and both ends of the cutoff clip.
    ("steady", 1000, 4, 850.0, 0.0),       # cutoff 0 -> Wn = 1e-6
    ("steady", 1000, 4, 850.0, 0.05),      # Wn ~ 1.2e-4
    ("step", 1000, 4, 20.0, 1.0),          # Wn = 0.1
    ("step", 1000, 4, 500.0, 0.05),        # Wn = 2e-4
    ("ramp", 1000, 4, 850.0, 0.0),         # Wn = 1e-6
    ("noise", 1000, 4, 500.0, 2.0),        # Wn = 0.008
    ("noise", 1000, 4, 1.0, 0.4995),       # Wn = 0.999 exactly
    ("noise", 1000, 4, 1.0, 1e12),         # clipped to 0.999
    ("noise", 1000, 4, 100.0, 49.9),       # Wn = 0.998, just inside the clip
    ("sine", 1000, 4, 100.0, 2.0),         # the sine sits at the cutoff
    ("sine", 1000, 4, 850.0, 0.05),
    # Shorter series across the cutoff range.
    ("noise", 200, 4, 20.0, 0.0),
    ("noise", 200, 4, 20.0, 0.01),
    ("noise", 200, 4, 100.0, 0.5),
    ("step", 200, 4, 850.0, 100.0),
    ("ramp", 200, 4, 500.0, 240.0),
    ("sine", 200, 4, 1.0, 0.2),
    ("sine", 200, 4, 0.0, 5.0),            # rate held at 0.001 Hz -> clipped to 0.999
    # Odd and other orders (a first-order section inside the cascade).
    ("noise", 200, 1, 100.0, 5.0),
    ("step", 200, 3, 20.0, 2.0),
    ("sine", 200, 5, 100.0, 1.0),
    ("step", 200, 5, 850.0, 0.05),
    ("noise", 200, 2, 500.0, 20.0),
    ("noise", 200, 6, 500.0, 20.0),
    ("noise", 200, 10, 500.0, 20.0),       # more sections than the fast paths
    # Around the length threshold, order 4: up to 15 unchanged, 16 forwards
    # and backwards.
    ("noise", 11, 4, 20.0, 1.0),
    ("noise", 12, 4, 20.0, 1.0),
    ("noise", 15, 4, 20.0, 1.0),
    ("noise", 16, 4, 20.0, 1.0),
    ("step", 11, 4, 850.0, 0.0),
    ("step", 12, 4, 850.0, 0.0),
    ("step", 15, 4, 850.0, 0.0),
    ("step", 16, 4, 850.0, 0.0),
    # Order 1: up to 6 unchanged, 7 forwards and backwards.
    ("ramp", 5, 1, 100.0, 10.0),
    ("ramp", 6, 1, 100.0, 10.0),
    ("ramp", 7, 1, 100.0, 10.0),
    # Order 5: up to 18 unchanged, 19 forwards and backwards.
    ("noise", 14, 5, 100.0, 10.0),
    ("noise", 18, 5, 100.0, 10.0),
    ("noise", 19, 5, 100.0, 10.0),
]


def main():
    signals = make_signals()
    lines = [
        "# Reference values for butter_filtfilt (zero-phase Butterworth low-pass).",
        "# Written by tools/filter_reference/make_butterworth_reference.py with",
        f"# scipy {scipy.__version__} and numpy {np.__version__}; do not edit by hand.",
    ]
    for name, values in signals.items():
        lines.append(f"signal {name} {len(values)}")
        lines.extend("%.17g" % v for v in values)
    for name, length, order, fs_hz, cutoff_hz in CASES:
        x = signals[name][:length]
        y = expected(x, cutoff_hz, fs_hz, order)
        lines.append("case %s %d %d %.17g %.17g" % (name, length, order, fs_hz, cutoff_hz))
        lines.extend("%.17g" % v for v in y)
    with open(OUT, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {len(CASES)} cases to {os.path.normpath(OUT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
