#!/usr/bin/env python3
"""The Windows program end to end under wine, against the simulated board on a
COM port: it connects, records at 100 Hz, keeps recording through an unplug
and return of the board, and saves the record as a workbook through its
packing helper. The Linux side then reads the recording file (SQLite) and the
workbook (openpyxl) and checks them value for value, and against what the
boards sent.

    wine_e2e.py --exe PROGRAM.exe --board-sim BOARD_SIM --work FOLDER [--window]

With --window (and an X display, e.g. under xvfb-run) the window is tried as
a user would: started, COM5 typed into Port and Enter pressed, curves drawn at
850 Hz, Ctrl+S saving a workbook read back with openpyxl, screenshots taken
(window.png and window-saved.png in FOLDER), closed with Ctrl+Q.

The environment carries the wine prefix (WINEPREFIX, set to Windows 10 by the
caller), WINEPATH (the folders of Qt's and the compiler's DLLs) and WINE (the
wine loader). The board's device is linked as COM5 in the prefix.
Prints "N passed, N failed" at its end; exit status 0 when all passed.
"""

import argparse
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time

import openpyxl

import wine_support

RATE = 100  # Hz
LINES_BEFORE_UNPLUG = 300
LINES_AFTER_RETURN = 300

results = []


def check(name, ok, detail=""):
    results.append((name, ok))
    print(("PASS " if ok else "FAIL ") + name + ("" if ok or not detail else ": " + detail), flush=True)
    return ok


def windows_path(wine, path):
    out = subprocess.run([os.path.join(os.path.dirname(wine), "winepath") if os.path.exists(
        os.path.join(os.path.dirname(wine), "winepath")) else "winepath", "-w", path],
        capture_output=True, text=True, timeout=60)
    return out.stdout.strip()


def start_board(board_sim, link, extra, log, rate=RATE):
    return wine_support.start_board(board_sim, link, ["--frequency", str(rate)] + extra, log)


def sent_lines(log_path):
    with open(log_path, encoding="utf-8", errors="replace") as f:
        found = re.findall(r"board_sim: sent (\d+) lines", f.read())
    return int(found[-1]) if found else -1


def x_window(name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
    found = out.stdout.split()
    return found[0] if found else None


def try_window(args, wine, link):
    """The window as a user tries it: started on the display (the real Windows
    platform plugin on wine's X11 driver), COM5 typed into Port and Enter
    pressed, curves at 850 Hz, Save (Ctrl+S) writing a workbook into the
    working folder, a screenshot, then Quit (Ctrl+Q, and Yes to "Stop and
    quit?")."""
    work = os.path.join(args.work, "window")
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        if name.endswith(".xlsx"):
            os.remove(os.path.join(work, name))
    # No recordings from an earlier run that was cut short: the program would
    # offer to recover them in a box before anything else.
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    for user in os.listdir(users) if os.path.isdir(users) else []:
        shutil.rmtree(os.path.join(users, user, "AppData", "Local", "Halvorn"), ignore_errors=True)
    # The bench the last run left, as the program keeps it in the registry:
    # 850 Hz, which the program asks of the board once connected.
    subprocess.run([wine, "reg", "add", r"HKCU\Software\Halvorn\Halvorn Data Logger\bench", "/v", "frequency",
                    "/t", "REG_SZ", "/d", "850", "/f"], capture_output=True, timeout=60)
    board_log = os.path.join(work, "board.log")
    board = start_board(args.board_sim, link, [], open(board_log, "w"), rate=20)
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    started = time.monotonic()
    window = subprocess.Popen([wine, args.exe], env=env, cwd=work,
                              stdout=open(os.path.join(work, "window.log"), "w"), stderr=subprocess.STDOUT)
    found = None
    while time.monotonic() - started < 60 and found is None and window.poll() is None:
        found = x_window("^Halvorn Data Logger")
        if found is None:
            time.sleep(0.05)
    up = time.monotonic() - started
    try:
        if not check("the window appeared", found is not None):
            return
        print("window up after %.2f s (wine's own start included)" % up, flush=True)
        time.sleep(1.0)
        # On a bare X server (no window manager) the first keys can go
        # nowhere while wine still settles the window's focus: typed again
        # until the board sees its port opened.
        for _ in range(3):
            for focus in (["windowactivate", "--sync", found], ["windowfocus", found]):
                try:
                    subprocess.run(["xdotool"] + focus, timeout=10, capture_output=True)
                except subprocess.TimeoutExpired:
                    pass  # no window manager to answer: the keys still reach wine
            subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], timeout=10)
            subprocess.run(["xdotool", "type", "--delay", "50", "COM5"], timeout=10)
            subprocess.run(["xdotool", "key", "Return"], timeout=10)
            deadline = time.monotonic() + 8
            while time.monotonic() < deadline and "\nOPEN " not in open(board_log, errors="replace").read():
                time.sleep(0.2)
            if "\nOPEN " in open(board_log, errors="replace").read():
                break
        time.sleep(6.0)
        with open(board_log, encoding="utf-8", errors="replace") as f:
            told = f.read()
        check("the window set the board to 850 Hz", "RX" in told and "f850" in told, told[-300:])
        shot = os.path.join(args.work, "window.png")
        subprocess.run(["import", "-window", "root", shot], timeout=30)
        check("a screenshot of the window", os.path.exists(shot))
        subprocess.run(["xdotool", "key", "ctrl+s"], timeout=10)
        saved = None
        deadline = time.monotonic() + 60
        while saved is None and time.monotonic() < deadline:
            names = [n for n in os.listdir(work) if n.endswith(".xlsx")]
            if names:
                saved = os.path.join(work, names[0])
            else:
                time.sleep(0.2)
        if check("Save wrote a workbook into the working folder", saved is not None, repr(os.listdir(work))):
            time.sleep(2.0)
            subprocess.run(["import", "-window", "root", os.path.join(args.work, "window-saved.png")], timeout=30)
            rows = list(openpyxl.load_workbook(saved, read_only=True)["Data"].iter_rows(values_only=True))[1:]
            # The board's time stamps have 3 decimals: 1/850 s steps read as
            # 1 or 2 ms, so the rate is judged over the second half.
            half = rows[len(rows) // 2:]
            rate = (len(half) - 1) / (half[-1][0] - half[0][0]) if len(half) > 1 and half[-1][0] > half[0][0] else 0
            check("the saved workbook holds samples at 850 per second", len(rows) > 850 and abs(rate - 850) < 8.5,
                  "%d rows, %.1f per second in the second half" % (len(rows), rate))
        subprocess.run(["xdotool", "key", "Return"], timeout=10)  # the "Saved" box
        time.sleep(0.5)
        subprocess.run(["xdotool", "windowactivate", "--sync", found], timeout=10)
        subprocess.run(["xdotool", "key", "ctrl+q"], timeout=10)
        for _ in range(20):
            try:
                window.wait(timeout=1.5)
                break
            except subprocess.TimeoutExpired:
                subprocess.run(["xdotool", "key", "Return"], timeout=10)  # Yes to "Stop and quit?"
        check("the window closed on Quit", window.poll() is not None)
    finally:
        for p in (window, board):
            if p.poll() is None:
                p.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--board-sim", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--window", action="store_true")
    args = parser.parse_args()
    # COM5 in the prefix is a link to the board's link: both absolute.
    args.work, args.exe, args.board_sim = (os.path.abspath(p) for p in (args.work, args.exe, args.board_sim))
    wine = os.environ.get("WINE", "wine")
    prefix = os.environ["WINEPREFIX"]
    os.makedirs(args.work, exist_ok=True)
    link = os.path.join(args.work, "board")
    com5 = os.path.join(prefix, "dosdevices", "com5")
    if os.path.lexists(com5):
        os.remove(com5)
    os.symlink(link, com5)
    # A folder whose name Windows' ANSI code page cannot spell: the program
    # must keep to UTF-16 paths all the way to the workbook's packer.
    data_dir = os.path.join(args.work, "Données-Ωμέγα")
    os.makedirs(data_dir, exist_ok=True)
    for name in os.listdir(data_dir):
        os.remove(os.path.join(data_dir, name))

    log_a = open(os.path.join(args.work, "board_a.log"), "w")
    log_b = open(os.path.join(args.work, "board_b.log"), "w")
    board_a = start_board(args.board_sim, link,
                          ["--unplug-after", str(LINES_BEFORE_UNPLUG)], log_a)
    logger_out = open(os.path.join(args.work, "logger.log"), "w")
    logger = subprocess.Popen([wine, args.exe, "record", "--port", "COM5", "--frequency", str(RATE),
                               "--duration", "25s", "--no-alarms", "--data-dir", windows_path(wine, data_dir)],
                              stdout=logger_out, stderr=subprocess.STDOUT)
    try:
        board_a.wait(timeout=60)
        check("board A was read to its unplug", sent_lines(log_a.name) == LINES_BEFORE_UNPLUG,
              "sent %d" % sent_lines(log_a.name))
        # The board is away for a while, then back on the same COM port.
        time.sleep(2.0)
        board_b = start_board(args.board_sim, link, ["--start", "open", "--count", str(LINES_AFTER_RETURN)], log_b)
        board_b.wait(timeout=60)
        check("board B was read to its end", sent_lines(log_b.name) == LINES_AFTER_RETURN,
              "sent %d" % sent_lines(log_b.name))
        logger.wait(timeout=90)
    finally:
        for p in (board_a, logger):
            if p.poll() is None:
                p.kill()
    logger_out.close()
    with open(logger_out.name, encoding="utf-8", errors="replace") as f:
        said = f.read()
    print("--- the program said:\n" + said + "---", flush=True)
    check("record ended with status 0", logger.returncode == 0, "status %s" % logger.returncode)
    check("the unplug was reported", "Serial read error" in said or "disconnected" in said.lower(), said[-400:])
    check("the board's return was noticed", "Board back on COM5" in said, said[-400:])

    recordings = [n for n in os.listdir(data_dir) if n.endswith(".sqlite")]
    if not check("one recording file named after COM5", len(recordings) == 1 and "_COM5" in recordings[0],
                 repr(recordings)):
        return finish()
    recording = os.path.join(data_dir, recordings[0])
    db = sqlite3.connect(recording)
    samples = db.execute("SELECT seq, time_s, ch1_c, ch2_c FROM sample ORDER BY seq").fetchall()
    end_reason = db.execute("SELECT end_reason FROM recording").fetchone()[0]
    events = [r[0] for r in db.execute("SELECT kind FROM event ORDER BY rowid")]
    db.close()
    expected = LINES_BEFORE_UNPLUG + LINES_AFTER_RETURN
    check("every line the boards sent is a sample", len(samples) == expected,
          "%d samples, %d sent" % (len(samples), expected))
    check("samples numbered without gaps", [s[0] for s in samples] == list(range(1, len(samples) + 1)))
    check("the record ended at its duration", end_reason is not None, repr(end_reason))
    check("the recording has the resume event", "resumed" in events, repr(events))
    # The board's clock goes on while its reader falls behind (a busy
    # machine), so a step may be a tick longer; none may go back.
    steps = [round(b[1] - a[1], 6) for a, b in zip(samples, samples[1:])]
    regular = sum(1 for s in steps if abs(s - 1.0 / RATE) < 1e-6)
    check("time stamps rising, 10 ms apart but for the gap and a late tick or two",
          all(s > 0 for s in steps) and regular >= len(steps) * 0.95,
          "%d of %d steps are 10 ms, smallest %r" % (regular, len(steps), min(steps)))

    # The workbook, written by the Windows program's packing helper.
    workbook = os.path.join(data_dir, "record.xlsx")
    export = subprocess.run([wine, args.exe, "export", windows_path(wine, recording), "-o",
                             windows_path(wine, workbook), "--no-filter"],
                            capture_output=True, text=True, timeout=300)
    print(export.stdout + export.stderr, flush=True)
    if not check("export wrote the workbook", export.returncode == 0 and os.path.exists(workbook),
                 "status %d" % export.returncode):
        return finish()
    sheet = openpyxl.load_workbook(workbook, read_only=True)["Data"]
    rows = list(sheet.iter_rows(values_only=True))
    check("workbook header", rows[0][:3] == ("Time (s)", "Channel1_Raw (C)", "Channel2_Raw (C)"), repr(rows[0]))
    data = rows[1:]
    check("workbook holds every sample", len(data) == len(samples), "%d rows" % len(data))
    mismatches = 0
    for row, sample in zip(data, samples):
        origin = samples[0][1]
        if (abs(row[0] - (sample[1] - origin)) > 1e-9 and abs(row[0] - sample[1]) > 1e-9) \
                or abs(row[1] - sample[2]) > 1e-9 or abs(row[2] - sample[3]) > 1e-9:
            mismatches += 1
    check("workbook equals the recording value for value", mismatches == 0, "%d rows differ" % mismatches)
    if args.window:
        try_window(args, wine, link)
    return finish()


def finish():
    passed = sum(1 for _, ok in results if ok)
    failed = len(results) - passed
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
