"""What the wine tests share: starting the simulated board on its link."""

import os
import subprocess
import time


def start_board(board_sim, link, extra, log):
    """Starts board_sim on `link` with the options `extra`, logging to the
    file `log`, and waits (up to 10 s) until its link is there."""
    board = subprocess.Popen([board_sim, "--link", link] + extra, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while not os.path.islink(link):
        if time.monotonic() > deadline or board.poll() is not None:
            raise SystemExit("board_sim did not make its link")
        time.sleep(0.05)
    return board
