"""Conversions in threads: eight at once, and the GIL released while one
runs (the speed-up itself is measured in bench/python_bench.py)."""
import sys
import threading

import numpy as np

import raw2bmp
from conftest import MODE_NAMES


def test_eight_threads_at_once_give_each_its_own_picture(samples):
    jobs = [(name, interpolate) for name in MODE_NAMES for interpolate in (False, True)][:8]
    raws = [samples.raw(name) for name, _ in jobs]
    start = threading.Barrier(len(jobs))
    results = [None] * len(jobs)

    def work(index):
        start.wait()
        results[index] = raw2bmp.decode(raws[index], interpolate=jobs[index][1])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for (name, interpolate), pixels in zip(jobs, results):
        assert np.array_equal(pixels, samples.rgb(name, interpolate)), (name, interpolate)


def test_another_thread_runs_while_one_converts(samples):
    # With a switch interval longer than the test, a thread waiting for the
    # GIL gets it only when the one holding it lets it go, which this one
    # does only inside the conversions: the waiting thread finds a
    # conversion going on exactly when the conversions let go of the GIL,
    # and otherwise runs only after the last.  Up to 100 conversions, so
    # that the waiting thread, woken, is surely running during one of them
    # however loaded the machine; they stop once it has run.
    raw = samples.raw("c633-2848x2132")
    converting = [False]
    seen = []
    woken = threading.Event()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        waiter = threading.Thread(target=lambda: (woken.wait(), seen.append(converting[0])))
        waiter.start()
        woken.set()
        for _ in range(100):
            converting[0] = True
            raw2bmp.decode(raw)
            converting[0] = False
            if seen:
                break
        waiter.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen == [True]
