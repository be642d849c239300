#!/usr/bin/env python3
"""The board side of windows_serial_test.exe (the reader on Windows, under
wine): board A on COM5, which unplugs itself after 400 data lines; 2 s after
it is gone, board B on the same COM5 until the test ends.

    wine_serial_test.py --exe windows_serial_test.exe --board-sim BOARD_SIM --work FOLDER

With --flood N instead: one board on COM5 that floods N data lines once the
test's frequency command has come and closes its end once they are read.

The environment carries WINEPREFIX (a prefix set to Windows 10), WINEPATH
(Qt's and the compiler's DLL folders) and WINE. Exit status: the test's.
"""

import argparse
import os
import subprocess
import sys
import time

from wine_support import start_board


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--board-sim", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--flood", type=int, default=0)
    args = parser.parse_args()
    wine = os.environ.get("WINE", "wine")
    os.makedirs(args.work, exist_ok=True)
    link = os.path.join(args.work, "board")
    com5 = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com5")
    if os.path.lexists(com5):
        os.remove(com5)
    os.symlink(link, com5)

    if args.flood:
        return flood(args, wine, link)

    log_a = open(os.path.join(args.work, "board_a.log"), "w")
    log_b = open(os.path.join(args.work, "board_b.log"), "w")
    board_a = start_board(args.board_sim, link, ["--frequency", "20", "--unplug-after", "400"], log_a)
    test = subprocess.Popen([wine, args.exe, "COM5"])
    board_b = None
    try:
        board_a.wait(timeout=60)
        time.sleep(2.0)
        board_b = start_board(args.board_sim, link, ["--frequency", "100", "--start", "open"], log_b)
        test.wait(timeout=120)
    finally:
        for p in (test, board_a, board_b):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
    return test.returncode


def flood(args, wine, link):
    log = open(os.path.join(args.work, "board_flood.log"), "w")
    board = start_board(args.board_sim, link, ["--flood", "--count", str(args.flood)], log)
    test = subprocess.Popen([wine, args.exe, "COM5", "--flood", str(args.flood)])
    try:
        test.wait(timeout=150)
        board.wait(timeout=30)
    finally:
        for p in (test, board):
            if p.poll() is None:
                p.kill()
                p.wait()
    return test.returncode


if __name__ == "__main__":
    sys.exit(main())
