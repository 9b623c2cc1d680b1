"""Recordings past memory and past 4 GB against the peers users compare us
with, each pair measured alternately in the same run (best of --rounds):
  - a max projection over a 3 GB MRF through rec.memmap() against np.memmap
    of the same bytes (goal: at least 0.9);
  - writing and reading a 4.4 GB .tif stack (BigTIFF) through the Python
    package against tifffile writing and reading its own (goal 0.9 each);
  - a 100-frame stack: kadrix.write against tifffile.imwrite, and tifffile
    reading our stack against reading its own (goal 0.9 each);
  - the resident memory of `kadrix extract` of a page of the 4.4 GB stack
    (goal: at most 20 MB).
Ratios are speeds, ours / peer's (1.0: as fast; above 1: faster).

    KADRIX_LIBRARY=build/libKadrix.so.1 PYTHONPATH=python \\
        python3 bench/big_recordings.py build/tools/kadrix [--dir /tmp] [--rounds 3]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import tifffile

import kadrix


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def paired(ours, theirs, rounds):
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(ours))
        b.append(timed(theirs))
    return min(a), min(b)


def report(what, ours, theirs, peer, goal):
    speed = theirs / ours
    print("%-44s ours %8.3f s  %-14s %8.3f s  speed %.2f (goal %.2f)%s"
          % (what, ours, peer, theirs, speed, goal, "" if speed >= goal else "  MISSED"))


def frames(count, height, width, dtype):
    """Camera-like frames made on the fly; no copy of the recording is held."""
    rng = np.random.default_rng(5)
    noise = rng.integers(0, 4000 if dtype == np.uint16 else 200, (8, height, width)).astype(dtype)
    for k in range(count):
        yield noise[k % 8] + dtype(k % 50)


class Frames:
    def __init__(self, count, height, width, dtype):
        self.count, self.args = count, (count, height, width, dtype)

    def __len__(self):
        return self.count

    def __iter__(self):
        return frames(*self.args)


def max_projection(tool_dir, rounds):
    path = os.path.join(tool_dir, "proj.mrf")
    count, h, w = 2300, 1024, 1280  # 3.0 GB of 8-bit frames
    kadrix.write(path, Frames(count, h, w, np.uint8), fps=1000.0)
    rec = kadrix.open(path)
    raw = np.memmap(path, np.uint8, "r", offset=288, shape=(count, h, w))

    def ours():
        np.max(rec.memmap(), axis=0)

    def theirs():
        np.max(raw, axis=0)
    assert (np.max(rec.memmap()[:50], axis=0) == np.max(raw[:50], axis=0)).all()
    report("max projection over 3 GB (memmap)", *paired(ours, theirs, rounds), "np.memmap", 0.9)
    os.remove(path)


def big_stack(tool, tool_dir, rounds):
    count, h, w = 1050, 1024, 2048  # 4.4 GB of 16-bit frames
    ours_path, theirs_path = os.path.join(tool_dir, "ours.tif"), os.path.join(tool_dir, "theirs.tif")
    frame = np.ascontiguousarray(next(frames(1, h, w, np.uint16)))

    def write_ours():
        with kadrix.Writer(ours_path, fps=1000.0, count=count) as wr:
            for _ in range(count):
                wr.append(frame)

    def write_theirs():
        with tifffile.TiffWriter(theirs_path, bigtiff=True) as tw:
            for _ in range(count):
                tw.write(frame, contiguous=False)

    report("write a 4.4 GB .tif stack", *paired(write_ours, write_theirs, rounds), "tifffile", 0.9)
    out = np.empty((h, w), np.uint16)

    def read_ours():
        rec = kadrix.open(ours_path)
        for i in range(len(rec)):
            rec._read_into(i, out)

    def read_theirs():
        with tifffile.TiffFile(theirs_path) as t:
            for page in t.pages:
                page.asarray(out=out)

    report("read a 4.4 GB .tif stack", *paired(read_ours, read_theirs, rounds), "tifffile", 0.9)
    with tifffile.TiffFile(ours_path) as t:
        assert t.is_bigtiff and len(t.pages) == count and (t.pages[-1].asarray() == frame).all()

    # Resident memory of a process that extracts one page of the stack, beside
    # the same from a 2-page stack of the same pages (the tool's own share).
    # /usr/bin/time measures the tool alone: the peak of a child forked from
    # this process would start at this process's size.
    small = os.path.join(tool_dir, "small.tif")
    kadrix.write(small, np.stack([frame, frame]))

    def peak_kib(source, page):
        out = subprocess.run(["/usr/bin/time", "-f", "%M", tool, "extract", source, page,
                              os.path.join(tool_dir, "page.tif"), "-y"], check=True, capture_output=True, text=True)
        return int(out.stderr.strip().splitlines()[-1])
    big, base = peak_kib(ours_path, "900") / 1024.0, peak_kib(small, "1") / 1024.0
    print("%-44s %8.1f MB, %.1f MB from a 2-page stack (goal at most 20 MB)%s"
          % ("resident memory of extract from 4.4 GB", big, base, "" if big <= 20 else "  MISSED"))
    os.remove(ours_path)
    os.remove(theirs_path)


def small_stack(tool_dir, rounds):
    stack = np.random.default_rng(1).integers(0, 256, (100, 1024, 1280), dtype=np.uint8)
    ours, theirs = os.path.join(tool_dir, "s_ours.tif"), os.path.join(tool_dir, "s_theirs.tif")
    report("kadrix.write of a 100-frame stack", *paired(lambda: kadrix.write(ours, stack),
                                                        lambda: tifffile.imwrite(theirs, stack), rounds),
           "tifffile", 0.9)
    report("tifffile reading our stack", *paired(lambda: tifffile.imread(ours), lambda: tifffile.imread(theirs),
                                                 rounds), "its own", 0.9)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", choices=("projection", "big", "small"))
    args = ap.parse_args()
    kadrix.set_convention("standard")
    folder = tempfile.mkdtemp(prefix="kadrix-big-bench-", dir=args.dir)
    try:
        if shutil.disk_usage(folder).free < (10 << 30):
            sys.exit("needs 10 GB free in %s" % folder)
        if args.only in (None, "small"):
            small_stack(folder, args.rounds)
        if args.only in (None, "projection"):
            max_projection(folder, args.rounds)
        if args.only in (None, "big"):
            big_stack(args.tool, folder, args.rounds)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
