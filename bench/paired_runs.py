#!/usr/bin/env python3
"""Two builds of raw2bmp timed run against run: old, new, old, new, ...
each run of one paired with the next of the other, and the median of the
pairs' ratios (new / old) reported with the medians of both.  A shared
machine's load changes from one second to the next; pairing single runs
keeps it out of the comparison far better than rounds of many runs do.

    bench/paired_runs.py OLD_RAW2BMP NEW_RAW2BMP MAKE_RAW [FOLDER]

FOLDER is where the files are made and written (default: a new folder in
/dev/shm); PAIRS=201 sets the number of pairs, OUTPUT=fresh removes the
output before every run (default: it is there, as when a card is converted
again).  Prints a Markdown table.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, cwd, fresh):
    if fresh:
        try:
            os.unlink(os.path.join(cwd, "out.bmp"))
        except FileNotFoundError:
            pass
    start = time.perf_counter_ns()
    status = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL).returncode
    elapsed = time.perf_counter_ns() - start
    if status != 0:
        sys.exit(f"{' '.join(argv)} failed with status {status}")
    return elapsed


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    old, new, make_raw = (os.path.realpath(p) for p in sys.argv[1:4])
    place = sys.argv[4] if len(sys.argv) > 4 else "/dev/shm"
    pairs = int(os.environ.get("PAIRS", "201"))
    fresh = os.environ.get("OUTPUT", "existing") == "fresh"
    work = tempfile.mkdtemp(prefix="raw2bmp-paired.", dir=place)
    try:
        subprocess.run([make_raw, "c633-2848x2132", "gradient", "c633.raw"], cwd=work, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([make_raw, "c330-2304x1728", "gradient", "c330.raw"], cwd=work, check=True,
                       stdout=subprocess.DEVNULL)
        print(f"| command | new / old (median of {pairs} pairs) | old ms | new ms |")
        print("|---|---|---|---|")
        for args in (["c633.raw", "out.bmp"], ["-i", "c633.raw", "out.bmp"], ["c330.raw", "out.bmp"],
                     ["-i", "c330.raw", "out.bmp"]):
            for _ in range(5):  # warm the page cache and the programs
                timed([old] + args, work, fresh)
                timed([new] + args, work, fresh)
            olds, news, ratios = [], [], []
            for i in range(pairs):
                # Alternate which goes first, so that neither always follows the other.
                if i % 2 == 0:
                    a = timed([old] + args, work, fresh)
                    b = timed([new] + args, work, fresh)
                else:
                    b = timed([new] + args, work, fresh)
                    a = timed([old] + args, work, fresh)
                olds.append(a)
                news.append(b)
                ratios.append(b / a)
            print(f"| `raw2bmp {' '.join(args)}` | {statistics.median(ratios):.3f} | "
                  f"{statistics.median(olds) / 1e6:.2f} | {statistics.median(news) / 1e6:.2f} |")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
