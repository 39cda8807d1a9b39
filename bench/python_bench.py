#!/usr/bin/env python3
"""The Python package's costs on a C633 2848 x 2132 file in memory, each
pair of runs timed one against the other, alternately, and the median of
the pairs' ratios reported with the medians of both:

- raw2bmp.decode against the library's raw2bmp_to_pixels called from C
  (through ctypes, the same shared library the module links) into one
  array made beforehand: the binding's overhead, the new array included;
- Image.open(...).load() of the RAW file against decode plus Pillow's own
  copy of that array (Image.frombuffer(...).load(): Pillow keeps "RGB" at
  4 bytes a pixel), and against Pillow opening the same picture as a BMP;
- eight threads converting at once against one thread converting as many
  files one after the other.

    bench/python_bench.py BUILD_DIR

BUILD_DIR is a build with the Python module (build/python) and
libraw2bmp.so.1; PAIRS=201 sets the number of pairs.  Run it with the
Python the build found (Debian's /usr/bin/python3, with numpy and Pillow).
Prints a Markdown table.
"""

import ctypes
import io
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def paired(first, second, pairs):
    """Medians of first's and second's times (ms) and of second / first."""
    for _ in range(5):
        first()
        second()
    firsts, seconds, ratios = [], [], []
    for i in range(pairs):
        # Each one first in every other pair: what runs second finds the
        # caches as the first left them.
        times = {}
        for run in ((first, second) if i % 2 == 0 else (second, first)):
            start = time.perf_counter_ns()
            run()
            times[run] = time.perf_counter_ns() - start
        firsts.append(times[first] / 1e6)
        seconds.append(times[second] / 1e6)
        ratios.append(times[second] / times[first])
    return statistics.median(firsts), statistics.median(seconds), statistics.median(ratios)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    sys.path.insert(0, os.path.join(build, "python"))
    import numpy as np
    from PIL import Image

    import raw2bmp

    pairs = int(os.environ.get("PAIRS", "201"))
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([os.path.join(build, "make_raw"), "c633-2848x2132", "gradient", "in.raw"], cwd=work,
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(work, "in.raw"), "rb") as f:
            raw = f.read()
    mode = raw2bmp.detect(len(raw))
    bmp = raw2bmp.to_bmp(raw)

    library = ctypes.CDLL(os.path.join(build, "libraw2bmp.so.1"))
    library.raw2bmp_to_pixels.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_void_p,
                                          ctypes.c_size_t, ctypes.c_ssize_t]
    library.raw2bmp_to_pixels.restype = ctypes.c_int
    raw_pointer = ctypes.cast(ctypes.c_char_p(raw), ctypes.c_void_p)
    rgb_flag = 0x2
    rows = np.empty((mode.height, mode.width, 3), np.uint8)

    def in_c(flags):
        def run():
            status = library.raw2bmp_to_pixels(raw_pointer, len(raw), flags, rows.ctypes.data, rows.nbytes,
                                               mode.width * 3)
            assert status == 0
        return run

    print(f"| C633 {mode.width} x {mode.height}, in memory | baseline ms | measured ms "
          f"| measured / baseline (median of {pairs} pairs) |")
    print("|---|---|---|---|")

    def row(name, result):
        base, measured, ratio = result
        print(f"| {name} | {base:.2f} | {measured:.2f} | {ratio:.3f} |")

    row("decode() / raw2bmp_to_pixels from C", paired(in_c(rgb_flag), lambda: raw2bmp.decode(raw), pairs))
    row("decode(interpolate=True) / the same from C",
        paired(in_c(rgb_flag | 0x1), lambda: raw2bmp.decode(raw, interpolate=True), pairs))

    def decode_and_copy():
        pixels = raw2bmp.decode(raw)
        Image.frombuffer("RGB", (mode.width, mode.height), pixels, "raw", "RGB", 0, 1).load()

    def open_raw():
        with Image.open(io.BytesIO(raw)) as image:
            image.load()

    def open_bmp():
        with Image.open(io.BytesIO(bmp)) as image:
            image.load()

    row("Image.open(RAW).load() / decode() + Image.frombuffer().load()", paired(decode_and_copy, open_raw, pairs))
    row("Image.open(RAW).load() / Image.open(BMP).load()", paired(open_bmp, open_raw, pairs))

    # Threads: as many files converted one after the other and eight at
    # once, of this size and of the smallest mode's (whose files and
    # pictures stay in the caches, where memory's bandwidth does not limit
    # eight threads).
    threads = 8
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([os.path.join(build, "make_raw"), "c633-1024x768", "gradient", "small.raw"], cwd=work,
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(work, "small.raw"), "rb") as f:
            small = f.read()
    for data, each in ((raw, 4), (small, 40)):
        size = raw2bmp.detect(len(data))

        def one_thread():
            for _ in range(threads * each):
                raw2bmp.decode(data)

        def eight_threads():
            def work():
                for _ in range(each):
                    raw2bmp.decode(data)
            running = [threading.Thread(target=work) for _ in range(threads)]
            for thread in running:
                thread.start()
            for thread in running:
                thread.join()

        base, measured, ratio = paired(one_thread, eight_threads, max(5, pairs // 4))
        print(f"| {size.width} x {size.height}: {threads * each} decode() in 1 thread / in {threads} threads "
              f"({os.cpu_count()} CPUs) | {base:.1f} | {measured:.1f} | {ratio:.3f} (speed-up {1 / ratio:.2f}) |")

if __name__ == "__main__":
    main()
