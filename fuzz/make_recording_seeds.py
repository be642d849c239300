#!/usr/bin/env python3
"""Writes the seed corpus of the recording reader's fuzz target.

    fuzz/make_recording_seeds.py build/tools/make_recording/make_recording \
        fuzz/corpus/recording_reader

Small recordings made by make_recording and packed into 512-byte pages, so
each seed is a few KB and a mutation lands in a page that matters: good
ones (ended, unended, one with its last samples still in a WAL), and ones a
reader must refuse or read with care (cut short, a NULL, text or a blob where
a number belongs, another program's file, a newer format). A seed with a WAL
is the file, the separator the fuzz target cuts at, and the WAL.

The other seeds there are kept as they are: sql_* are scripts (the fuzz
target runs an input beginning with "--sql" on a small recording of its
own), and found_* are inputs the fuzz target found faults with.
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

WAL_SEPARATOR = b"\0HALVORN-WAL\0"


def make(tool, path, *options):
    subprocess.run([tool, path, *options], check=True, stdout=subprocess.DEVNULL)


def packed(path):
    """Rewrites the file with 512-byte pages, without a WAL."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = DELETE")
    db.execute("PRAGMA page_size = 512")
    db.execute("VACUUM")
    db.close()


def changed(source, target, *statements):
    shutil.copyfile(source, target)
    db = sqlite3.connect(target, isolation_level=None)
    for statement in statements:
        db.execute(statement)
    db.close()


def with_wal(source, target):
    """The recording with its last samples committed to a WAL not yet
    folded in, as a program that died while recording leaves it."""
    work = target + ".work"
    shutil.copyfile(source, work)
    db = sqlite3.connect(work, isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA wal_autocheckpoint = 0")
    db.execute("BEGIN")
    last = db.execute("SELECT max(seq), max(time_s) FROM sample").fetchone()
    for k in range(1, 6):
        db.execute("INSERT INTO sample VALUES (?, ?, ?, ?)",
                   (last[0] + k, last[1] + k / 850, 24.0 + k / 1000, 27.25))
    db.execute("COMMIT")
    # Copied while the connection holds the WAL: closing would fold it in.
    with open(work, "rb") as f:
        main = f.read()
    with open(work + "-wal", "rb") as f:
        wal = f.read()
    db.close()
    for leftover in (work, work + "-wal", work + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)
    with open(target, "wb") as f:
        f.write(main + WAL_SEPARATOR + wal)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tool, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        ended = os.path.join(work, "ended.sqlite")
        make(tool, ended, "--samples", "20", "--gaps", "1", "--notes", "1")
        packed(ended)
        longer = os.path.join(work, "longer.sqlite")
        make(tool, longer, "--samples", "200", "--gaps", "1", "--notes", "1", "--rate-changes", "1")
        packed(longer)
        unended = os.path.join(work, "unended.sqlite")
        make(tool, unended, "--samples", "30", "--gaps", "1", "--open")
        packed(unended)

        seed = lambda name: os.path.join(out, name)
        shutil.copyfile(ended, seed("ended_20_samples"))
        shutil.copyfile(longer, seed("ended_200_samples"))
        shutil.copyfile(unended, seed("unended_30_samples"))
        with_wal(unended, seed("unended_with_wal"))
        with open(ended, "rb") as f:
            whole = f.read()
        with open(seed("cut_short"), "wb") as f:
            f.write(whole[: len(whole) // 2])
        changed(ended, seed("missing_temperature"), "UPDATE sample SET ch1_c = NULL WHERE seq = 3")
        changed(ended, seed("null_time"), "UPDATE sample SET time_s = NULL WHERE seq = 5")
        changed(ended, seed("text_temperature"), "UPDATE sample SET ch1_c = '12abc' WHERE seq = 7")
        changed(ended, seed("blob_temperature"), "UPDATE sample SET ch2_c = x'00ff' WHERE seq = 9")
        changed(ended, seed("time_going_back"), "UPDATE sample SET time_s = 0.0 WHERE seq = 12")
        changed(ended, seed("unknown_end_reason"), "UPDATE recording SET end_reason = 'meteor'")
        changed(ended, seed("another_application_id"), "PRAGMA application_id = 1")
        changed(ended, seed("newer_format"), "PRAGMA user_version = 2")


if __name__ == "__main__":
    main()
