#!/usr/bin/env python3
"""Runs a command on a terminal of its own (a pseudo-terminal) and prints
every line it shows there, a line being what ends at a carriage return or
a line feed, each after the seconds since the start at which its end came:

    timed_terminal.py COMMAND [ARG...]
    1.250<TAB>3 of 40 files, 5.2 MB/s

The command's exit status is the last line: "status N".
"""

import os
import pty
import sys
import time


def main():
    start = time.monotonic()
    pid, terminal = pty.fork()
    if pid == 0:
        os.execvp(sys.argv[1], sys.argv[1:])
    pending = b""
    while True:
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # EIO: the command has closed the terminal
            chunk = b""
        if not chunk:
            break
        now = time.monotonic() - start
        pending += chunk
        while True:
            ends = [at for at in (pending.find(b"\r"), pending.find(b"\n")) if at >= 0]
            if not ends:
                break
            end = min(ends)
            line = pending[:end].decode("utf-8", "replace").rstrip()
            pending = pending[end + 1:]
            if line:
                print("%.3f\t%s" % (now, line))
    _, status = os.waitpid(pid, 0)
    print("status %d" % os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
