#!/usr/bin/env python3
"""raw2bmp-card's JPEG, PNG and TIFF on a card of 40 RAW files: the sizes
of each format's pictures, and the time of a whole card against the floor
of that format (bench/card_floor -f FORMAT: each RAW read whole, encoded
from memory by the same library, written, dated and renamed, on as many
threads) and, for JPEG, against the route users take today: raw2bmp, then
ImageMagick's convert of the BMP to a JPEG of the same quality, a file a
process, JOBS at once by xargs -P.

The card: 11 C633 2848 x 2132, 7 C633 2304 x 1728, 18 C633 1600 x 1200 and
4 C330 2304 x 1728 (226.8 MB of RAW, 435.4 MB of BMP), each a photo-like
picture (smooth gradients and waves with grain, another for each file)
made by make_raw.  Each command runs into a new target; the two of a pair
run one after the other, alternating which goes first, and the median of
the pairs' ratios is reported, which keeps a shared machine's drifting
load out of the comparison.

    bench/card_formats.py BUILD_DIR [FOLDER]
      BUILD_DIR  a build with the benchmarks (-DRAW2BMP_BENCH=ON)
      FOLDER     where the card and targets are made (default: /dev/shm)
    JOBS=8 PAIRS=11 FORMATS="jpeg png tiff"
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CARD = [("c633-2848x2132", 2848, 2132, 11), ("c633-2304x1728", 2304, 1728, 7), ("c633-1600x1200", 1600, 1200, 18),
        ("c330-2304x1728", 2304, 1728, 4)]
EXTENSIONS = {"bmp": ".bmp", "jpeg": ".jpg", "png": ".png", "tiff": ".tif"}


def photo(width, height, seed, path):
    import numpy as np
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    rng = np.random.default_rng(seed)
    a, b, c = rng.uniform(40, 160, 3)
    r = 128 + 90 * np.sin(x / a) * np.cos(y / b) + rng.normal(0, 3, (height, width))
    g = 120 + 100 * np.sin((x + y) / (c + 40)) + rng.normal(0, 3, (height, width))
    bl = 40 + 180 * (y / height) + 20 * np.cos(x / 23.0) + rng.normal(0, 3, (height, width))
    rgb = np.clip(np.stack([r, g, bl], axis=-1), 0, 255).astype(np.uint8)
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(rgb.tobytes())


def timed(command, cwd, target):
    shutil.rmtree(os.path.join(cwd, target), ignore_errors=True)
    os.makedirs(os.path.join(cwd, target))
    start = time.perf_counter()
    status = subprocess.run(command.format(target=target), cwd=cwd, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if status.returncode != 0:
        sys.exit("failed: " + command)
    return elapsed


def paired(first, second, cwd, pairs):
    """The median of second / first over pairs, and each one's median."""
    ratios, a, b = [], [], []
    for i in range(pairs):
        if i % 2 == 0:
            ta, tb = timed(first, cwd, "a"), timed(second, cwd, "b")
        else:
            tb, ta = timed(second, cwd, "b"), timed(first, cwd, "a")
        a.append(ta), b.append(tb), ratios.append(tb / ta)
    return statistics.median(ratios), statistics.median(a), statistics.median(b)


def size_below(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(folder) for f in files)


def main():
    build = os.path.abspath(sys.argv[1])
    place = sys.argv[2] if len(sys.argv) > 2 else "/dev/shm"
    jobs = int(os.environ.get("JOBS", "8"))
    pairs = int(os.environ.get("PAIRS", "11"))
    formats = os.environ.get("FORMATS", "jpeg png tiff").split()
    tool, floor = os.path.join(build, "raw2bmp-card"), os.path.join(build, "bench/card_floor")
    raw2bmp, make_raw = os.path.join(build, "raw2bmp"), os.path.join(build, "make_raw")
    magick = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")
    with tempfile.TemporaryDirectory(dir=place) as work:
        os.makedirs(os.path.join(work, "card/DCIM/100KODAK"))
        n = 0
        for mode, width, height, count in CARD:
            for _ in range(count):
                n += 1
                photo(width, height, n, os.path.join(work, "frame.ppm"))
                raw = os.path.join(work, "card/DCIM/100KODAK/YRGB%04d.RAW" % n)
                subprocess.run([make_raw, mode, "frame.ppm", raw], cwd=work, check=True, stdout=subprocess.DEVNULL)
                os.utime(raw, (1244973600 + 2 * n, 1244973600 + 2 * n))
        os.unlink(os.path.join(work, "frame.ppm"))
        print("card: %d RAW files, %.1f MB" % (n, size_below(os.path.join(work, "card")) / 1e6))
        print("\n| format | size of the card's pictures | against BMP |\n|---|---|---|")
        bmp = 0
        for fmt in ["bmp"] + formats:
            timed("'%s' -f %s card {target}" % (tool, fmt), work, "sizes")
            size = size_below(os.path.join(work, "sizes"))
            bmp = bmp or size
            print("| %s | %.1f MB | %.3f |" % (fmt, size / 1e6, size / bmp))
        print("\n| command | median s | against | median s | ratio (median of %d pairs) |\n|---|---|---|---|---|" % pairs)
        for fmt in formats:
            ours = "'%s' -f %s -j %d card {target}" % (tool, fmt, jobs)
            least = "'%s' -f %s -j %d card {target}" % (floor, fmt, jobs)
            ratio, t_floor, t_ours = paired(least, ours, work, pairs)
            print("| raw2bmp-card -f %s -j %d | %.3f | card_floor -f %s | %.3f | %.3f |" % (fmt, jobs, t_ours, fmt,
                                                                                          t_floor, ratio))
            if fmt == "jpeg":
                route = ("find card -name '*.RAW' -print0 | xargs -0 -n 1 -P %d sh -c 'b={target}/$(basename \"$1\" .RAW); "
                         "\"%s\" \"$1\" \"$b.bmp\" && \"%s\" \"$b.bmp\" -quality 92 -sampling-factor 2x2 \"$b.jpg\" "
                         "&& rm \"$b.bmp\"' x" % (jobs, raw2bmp, magick))
                ratio, t_route, t_ours = paired(route, ours, work, pairs)
                print("| raw2bmp-card -f jpeg -j %d | %.3f | raw2bmp, then convert, by xargs -P %d | %.3f | %.3f "
                      "(%.2f x faster) |" % (jobs, t_ours, jobs, t_route, ratio, 1 / ratio))


if __name__ == "__main__":
    main()
