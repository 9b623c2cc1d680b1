"""A 100-frame 1280 x 1024 grey stack against the peers that users compare
us with, each measured alternately in the same run (best of 5):
  - writing and reading a multi-page TIFF through the library (standard
    convention, through ctypes) against tifffile writing and reading its own;
  - tifffile reading our MPT and our .tif stack against reading its own;
  - writing the stack as a TIFF series (a whole process each) against ffmpeg
    writing the same series from raw frames.
Arguments: the library, the write_series program."""

import ctypes
import os
import subprocess
import sys
import tempfile

import numpy as np
import tifffile

from peerbench import Info, paired

LIB = ctypes.CDLL(sys.argv[1])
WRITE_SERIES = sys.argv[2]
FRAMES, H, W = 100, 1024, 1280


def write_ours(path, stack):
    info = Info(48, W, H, 8, 0, 0, 1000.0, 0, 0, 0, 0, 0)
    h = ctypes.c_void_p()
    LIB.OpenGFile(path.encode(), ctypes.byref(h))
    for p in range(FRAMES):
        LIB.WriteGFilePage(h, p, FRAMES, ctypes.byref(info), None, None, stack[p].ctypes.data_as(ctypes.c_void_p))
    LIB.CloseGFile(h)


def read_ours(path, out):
    h = ctypes.c_void_p()
    LIB.OpenGFileStream(path.encode(), 0, ctypes.byref(h))
    for p in range(FRAMES):
        LIB.ReadGFilePage(h, p, W, H, out[p].ctypes.data_as(ctypes.c_void_p), None)
    LIB.CloseGFile(h)


def report(what, ours, theirs, peer):
    print("%-34s ours %7.1f ms  %s %7.1f ms  cost ratio %.2f (goal 1.2)" % (what, ours * 1e3, peer, theirs * 1e3, ours / theirs))


def main():
    LIB.SetGFileConvention(1)
    stack = np.random.default_rng(1).integers(0, 256, (FRAMES, H, W), dtype=np.uint8)
    out = np.empty_like(stack)
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None) as tmp:
        ours, theirs = os.path.join(tmp, "ours.mpt"), os.path.join(tmp, "theirs.tif")
        report("write 100-frame stack", *paired(lambda: write_ours(ours, stack), lambda: tifffile.imwrite(theirs, stack)),
               "tifffile")
        report("read 100-frame stack", *paired(lambda: read_ours(ours, out), lambda: tifffile.imread(theirs)), "tifffile")
        assert (out == stack).all()
        legacy = os.path.join(tmp, "legacy.mpt")
        LIB.SetGFileConvention(0)
        write_ours(legacy, stack)
        report("read legacy stack (1-row strips)", *paired(lambda: read_ours(legacy, out), lambda: tifffile.imread(theirs)),
               "tifffile")
        LIB.SetGFileConvention(1)
        report("tifffile reading our MPT", *paired(lambda: tifffile.imread(ours), lambda: tifffile.imread(theirs)),
               "tifffile own")
        ours_tif = os.path.join(tmp, "ours.tif")
        write_ours(ours_tif, stack)
        report("tifffile reading our .tif stack", *paired(lambda: tifffile.imread(ours_tif), lambda: tifffile.imread(theirs)),
               "tifffile own")

        # A TIFF series from a raw recording, a whole process each.
        raw, mrf = os.path.join(tmp, "frames.raw"), os.path.join(tmp, "frames.mrf")
        stack.tofile(raw)
        write_ours(mrf, stack)
        os.makedirs(os.path.join(tmp, "a"))
        os.makedirs(os.path.join(tmp, "b"))
        series = lambda: subprocess.run([WRITE_SERIES, mrf, os.path.join(tmp, "a", "f_%06d.tif")], check=True)
        ffmpeg = lambda: subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray",
                                         "-s", "%dx%d" % (W, H), "-i", raw, "-compression_algo", "raw",
                                         os.path.join(tmp, "b", "f_%06d.tif")], check=True)
        report("write 100-file TIFF series", *paired(series, ffmpeg), "ffmpeg")


if __name__ == "__main__":
    main()
