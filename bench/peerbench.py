"""What the Python benchmarks against other programs share: the library's
descriptor through ctypes, and paired best-of timings (ours and theirs
measured alternately, so both see the same machine)."""

import ctypes
import time


class Info(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint32) for n in ("size", "width", "height", "bits", "colorFormat", "compression")] + \
               [("frameRate", ctypes.c_float)] + \
               [(n, ctypes.c_uint32) for n in ("model", "serial", "bayer", "bayerPattern", "hasBorderData")]


def best(fn, runs=5):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def paired(ours, theirs, runs=5):
    a, b = [], []
    for _ in range(runs):
        a.append(best(ours, 1))
        b.append(best(theirs, 1))
    return min(a), min(b)
