#!/usr/bin/python3
"""Independent oracle for the span statistics: numpy's own routines over the
columns the test hands over.

Reads one file (argument 1):
    threshold <°C>
    gaps <index> <index> ...
    span <from s> <to s>            (one line per span)
    row <t> <raw0> <raw1> <f0> <f1>  (one line per sample, in order)
and prints, per span and per series (raw 1, raw 2, filtered 1, filtered 2),
one line of 12 numbers ("nan" where there is none):
    samples duration min min_time max max_time mean peak_to_peak stddev
    slope_per_min time_above time_below
"""
import sys

import numpy as np


def stats(t, v, gaps, first, last, threshold):
    t = t[first:last]
    v = v[first:last]
    ok = np.isfinite(v)
    tf, vf = t[ok], v[ok]
    n = len(vf)
    nan = float("nan")
    out = [n, 0.0] + [nan] * 8
    if n:
        lo, hi = int(np.argmin(vf)), int(np.argmax(vf))
        out = [n, tf[-1] - tf[0], vf[lo], tf[lo], vf[hi], tf[hi], np.mean(vf), np.ptp(vf), nan, nan]
        if n > 1:
            out[8] = np.std(vf, ddof=1)
            if np.ptp(tf) > 0:
                out[9] = np.polyfit(tf, vf, 1)[0] * 60.0
    # Steps between neighbours, not across a gap nor to a missing value.
    idx = np.arange(first + 1, last)
    keep = ~np.isin(idx, gaps)
    a, b = v[:-1][keep], v[1:][keep]
    t0, t1 = t[:-1][keep], t[1:][keep]
    fin = np.isfinite(a) & np.isfinite(b)
    a, b, dt = a[fin], b[fin], (t1 - t0)[fin]
    above = below = 0.0
    both_up = (a > threshold) & (b > threshold)
    both_down = (a < threshold) & (b < threshold)
    above += dt[both_up].sum()
    below += dt[both_down].sum()
    cross = ~both_up & ~both_down & (a != b)
    f = (threshold - a[cross]) / (b[cross] - a[cross])
    ac, bc, dc = a[cross], b[cross], dt[cross]
    above += (f * dc)[ac > threshold].sum() + ((1 - f) * dc)[bc > threshold].sum()
    below += (f * dc)[ac < threshold].sum() + ((1 - f) * dc)[bc < threshold].sum()
    return out + [above, below]


def main():
    threshold, gaps, spans, rows = 0.0, [], [], []
    with open(sys.argv[1]) as f:
        for line in f:
            k, *rest = line.split()
            if k == "threshold":
                threshold = float(rest[0])
            elif k == "gaps":
                gaps = [int(x) for x in rest]
            elif k == "span":
                spans.append((float(rest[0]), float(rest[1])))
            elif k == "row":
                rows.append([float(x) for x in rest])
    cols = np.array(rows).T
    t = cols[0]
    for lo, hi in spans:
        first = int(np.searchsorted(t, lo, "left"))
        last = int(np.searchsorted(t, hi, "right")) if hi >= lo else first
        for c in range(1, 5):
            print(" ".join(repr(float(x)) for x in stats(t, cols[c], gaps, first, last, threshold)))


main()
