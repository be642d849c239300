#!/usr/bin/env python3
"""Runs windows_workbook_test.exe under wine (it saves a workbook through the
Windows packing helper into a folder named in non-ANSI letters) and reads the
workbook on the Linux side with openpyxl, cell by cell.

    wine_workbook_test.py --exe windows_workbook_test.exe --work FOLDER

WINEPREFIX and WINE come from the environment; the packer is beside the exe.
Prints "N passed, N failed"; exit status 0 when all passed.
"""

import argparse
import math
import os
import shutil
import subprocess
import sys

import openpyxl


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    wine = os.environ.get("WINE", "wine")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    folder = subprocess.run(["winepath", "-w", args.work], capture_output=True, text=True).stdout.strip()
    run = subprocess.run([wine, args.exe, folder], capture_output=True, text=True, timeout=300)
    print(run.stdout, end="")
    results = [run.returncode == 0]
    print(("PASS" if results[-1] else "FAIL") + " the Windows side passed")
    path = os.path.join(args.work, "Données-Ωμέγα", "record.xlsx")
    rows = []
    if os.path.exists(path):
        workbook = openpyxl.load_workbook(path, read_only=True)
        results.append(workbook.sheetnames == ["Data", "Data 2", "Info"])
        print(("PASS" if results[-1] else "FAIL") + " worksheets " + repr(workbook.sheetnames))
        for name in ("Data", "Data 2"):
            if name in workbook.sheetnames:
                rows += list(workbook[name].iter_rows(values_only=True))[1:]
    differ = 0
    for i, row in enumerate(rows):
        expected = (i / 100.0, 24.0 + math.sin(i / 50.0), 24.1 + math.cos(i / 70.0),
                    24.0 + math.sin(i / 50.0) - 0.01, 24.1 + math.cos(i / 70.0) + 0.01)
        if any(abs(a - b) > 1e-12 for a, b in zip(row, expected)):
            differ += 1
    results.append(len(rows) == 2000 and differ == 0)
    print(("PASS" if results[-1] else "FAIL") + " %d rows read by openpyxl, %d differ" % (len(rows), differ))
    passed = sum(results)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
