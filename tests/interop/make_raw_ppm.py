#!/usr/bin/env python3
"""make_raw from PPM pictures deeper than 8 bits.

Each picture is a binary PPM (P6) of a mode's size with a maxval other than
255: one that ImageMagick writes at 16 bits (a plasma, so its samples take
every kind of value), and ones written here: every 16-bit value, a two-byte
maxval (300) whose samples land exactly halfway between two bytes, and a
one-byte maxval (15).  Its 8-bit version is worked out here, each sample
v * 255 / maxval rounded to the nearest, halves up, in exact fractions; the
RAW file make_raw writes from the picture must be the one it writes from
that 8-bit PPM.  Pictures it cannot read (maxval 0 or 65536, a sample above
maxval, a file one byte short) are refused with status 1.  Exits 77,
skipped, when ImageMagick is not installed, after the rest has passed.

    make_raw_ppm.py MAKE_RAW
"""
import array
import math
import os
import shutil
import subprocess
import sys
import tempfile
from fractions import Fraction

MODE, WIDTH, HEIGHT = "c633-1024x768", 1024, 768
SAMPLES = WIDTH * HEIGHT * 3
SKIP = 77


def ppm(maxval, samples):
    """A P6 file of the mode's size: one byte a sample up to maxval 255, two
    (most significant first) above."""
    if maxval > 255:
        words = array.array("H", samples)
        if sys.byteorder == "little":
            words.byteswap()
        body = words.tobytes()
    else:
        body = bytes(samples)
    return b"P6\n%d %d\n%d\n" % (WIDTH, HEIGHT, maxval) + body


def parse(data):
    """maxval and samples of a P6 file without comments (as ImageMagick writes)."""
    fields = data.split(maxsplit=4)
    assert fields[0] == b"P6" and (int(fields[1]), int(fields[2])) == (WIDTH, HEIGHT), data[:20]
    maxval = int(fields[3])
    body = data[len(data) - SAMPLES * (2 if maxval > 255 else 1):]
    if maxval <= 255:
        return maxval, list(body)
    words = array.array("H", body)
    if sys.byteorder == "little":
        words.byteswap()
    return maxval, list(words)


def to_8_bits(maxval, samples):
    table = [math.floor(Fraction(v * 255, maxval) + Fraction(1, 2)) for v in range(maxval + 1)]
    return bytes(table[v] for v in samples)


def imagemagick_plasma(work):
    tool = shutil.which("convert")
    if tool is None or b"ImageMagick" not in subprocess.run([tool, "-version"], capture_output=True).stdout:
        return None
    path = os.path.join(work, "plasma.ppm")
    subprocess.run([tool, "-seed", "7", "-size", "%dx%d" % (WIDTH, HEIGHT), "plasma:fractal", "-depth", "16", path],
                   check=True)
    with open(path, "rb") as f:
        return f.read()


def make_raw(tool, work, picture):
    path = os.path.join(work, "picture.ppm")
    with open(path, "wb") as f:
        f.write(picture)
    return subprocess.run([tool, MODE, path, os.path.join(work, "out.raw")], capture_output=True, text=True)


def main():
    tool = os.path.abspath(sys.argv[1])
    failures = []
    every_value = [(i * 40503) % 65536 for i in range(SAMPLES)]  # each 65536 in a row a permutation of all
    halves = [(i * 7) % 301 for i in range(SAMPLES)]  # 10, 30, ... are x.5 at maxval 300
    with tempfile.TemporaryDirectory() as work:
        plasma = imagemagick_plasma(work)
        readable = [("every 16-bit value", ppm(65535, every_value)), ("maxval 300", ppm(300, halves)),
                    ("maxval 15", ppm(15, [i % 16 for i in range(SAMPLES)]))]
        if plasma is not None:
            readable.insert(0, ("ImageMagick's 16 bits", plasma))
        for name, picture in readable:
            maxval, samples = parse(picture)
            if name.startswith("ImageMagick"):
                assert maxval == 65535 and any(v % 257 for v in samples), "ImageMagick wrote no 16-bit picture"
            want = make_raw(tool, work, ppm(255, to_8_bits(maxval, samples)))
            assert want.returncode == 0, want.stdout
            with open(os.path.join(work, "out.raw"), "rb") as f:
                want_raw = f.read()
            got = make_raw(tool, work, picture)
            if got.returncode != 0:
                failures.append("%s: make_raw failed: %s" % (name, got.stdout.strip()))
                continue
            with open(os.path.join(work, "out.raw"), "rb") as f:
                if f.read() != want_raw:
                    failures.append("%s: the RAW file is not that of its 8-bit version" % name)

        short = ppm(65535, every_value)[:-1]
        above = bytearray(ppm(300, halves))
        above[-2:] = (301).to_bytes(2, "big")
        unreadable = [("maxval 0", ppm(0, [0] * SAMPLES)), ("maxval 65536", ppm(65536, every_value)),
                      ("a sample above maxval", bytes(above)), ("one byte short", short)]
        for name, picture in unreadable:
            got = make_raw(tool, work, picture)
            if got.returncode != 1 or "Can't read" not in got.stdout:
                failures.append("%s: make_raw gave status %d: %s" % (name, got.returncode, got.stdout.strip()))
    for failure in failures:
        print(failure)
    if failures:
        return 1
    if plasma is None:
        print("SKIPPED: ImageMagick is not installed (Debian: imagemagick); the pictures written here pass")
        return SKIP
    print("16-bit and other deep PPMs make the RAW files of their 8-bit versions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
