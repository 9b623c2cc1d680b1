"""PNG writing at the default level against the writers users compare us
with, each measured alternately in the same run (best of 5):
  - one 1280 x 1024 frame (8-bit grey, 16-bit grey, 8-bit colour) written
    through the library (standard convention, through ctypes) against PIL's
    Image.save at its default level;
  - a 30-frame series of each, a whole process each, against ffmpeg writing
    the same series from raw frames with -pred mixed (its best-filter rows), one thread as ours;
and the sizes, with the cost of each of our levels beside the default.
Camera-like frames: smooth shading with sensor noise in the low bits.
Arguments: the library, the write_series program."""

import ctypes
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

from peerbench import Info, best, paired

LIB = ctypes.CDLL(sys.argv[1])
WRITE_SERIES = sys.argv[2]
H, W, FRAMES = 1024, 1280, 30


def frame(kind, seed=0):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:H, 0:W]
    base = (xx / 8 + yy / 8 + seed).astype(np.int64)
    if kind == "grey16":
        return ((base * 37 + rng.integers(0, 64, (H, W))) % 65536).astype(np.uint16)
    if kind == "rgb24":
        return np.stack([(base + c * 40 + rng.integers(0, 8, (H, W))) % 256 for c in range(3)], 2).astype(np.uint8)
    return ((base + rng.integers(0, 8, (H, W))) % 256).astype(np.uint8)


def form(kind):
    return {"grey8": (8, 0, "gray"), "grey16": (16, 0, "gray16le"), "rgb24": (24, 2, "rgb24")}[kind]


def write_ours(path, pixels, kind, frames=1):
    bits, colour, _ = form(kind)
    info = Info(48, W, H, bits, colour, 0, 1000.0, 0, 0, 0, 0, 0)
    ours = pixels[:, :, ::-1].copy() if colour == 2 else pixels  # the library's blue, green, red
    for p in range(frames):
        h = ctypes.c_void_p()
        LIB.OpenGFile(path.encode(), ctypes.byref(h))
        LIB.WriteGFilePage(h, 0, 1, ctypes.byref(info), None, None, ours.ctypes.data_as(ctypes.c_void_p))
        LIB.CloseGFile(h)


def write_pil(path, pixels):
    mode = "I;16" if pixels.dtype == np.uint16 else None
    (Image.fromarray(pixels, mode) if mode else Image.fromarray(pixels)).save(path)


def report(what, ours, theirs, peer, sizes=""):
    print("%-30s ours %8.1f ms  %-6s %8.1f ms  speed ratio %.2f (goal 1.0)%s" %
          (what, ours * 1e3, peer, theirs * 1e3, theirs / ours, sizes))


def main():
    LIB.SetGFileConvention(1)
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None) as tmp:
        for kind in ("grey8", "grey16", "rgb24"):
            px = frame(kind)
            ours, theirs = os.path.join(tmp, "ours.png"), os.path.join(tmp, "pil.png")
            t = paired(lambda: write_ours(ours, px, kind), lambda: write_pil(theirs, px))
            report("%s frame" % kind, *t, "PIL",
                   "  sizes %.2f MB / %.2f MB" % (os.path.getsize(ours) / 1e6, os.path.getsize(theirs) / 1e6))
            back = np.array(Image.open(ours))
            assert (back == px).all(), kind

            # The series, a whole process each, against ffmpeg.
            stack = np.stack([frame(kind, s) for s in range(FRAMES)])
            raw, mrf = os.path.join(tmp, "frames.raw"), os.path.join(tmp, "frames.mpt")
            stack.tofile(raw)
            bits, colour, pix_fmt = form(kind)
            info = Info(48, W, H, bits, colour, 0, 1000.0, 0, 0, 0, 0, 0)
            h = ctypes.c_void_p()
            LIB.OpenGFile(mrf.encode(), ctypes.byref(h))
            for p in range(FRAMES):
                page = stack[p][:, :, ::-1].copy() if colour == 2 else stack[p]
                LIB.WriteGFilePage(h, p, FRAMES, ctypes.byref(info), None, None, page.ctypes.data_as(ctypes.c_void_p))
            LIB.CloseGFile(h)
            a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
            os.makedirs(a, exist_ok=True)
            os.makedirs(b, exist_ok=True)
            series = lambda: subprocess.run([WRITE_SERIES, mrf, os.path.join(a, "f_%06d.png")], check=True)
            ffmpeg = lambda: subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", pix_fmt,
                                             "-s", "%dx%d" % (W, H), "-i", raw, "-threads", "1", "-pred", "mixed",
                                             os.path.join(b, "f_%06d.png")], check=True)
            t = paired(series, ffmpeg, 3)
            size = lambda d: sum(os.path.getsize(os.path.join(d, n)) for n in os.listdir(d)) / 1e6
            report("%s %d-file series" % (kind, FRAMES), *t, "ffmpeg", "  sizes %.1f MB / %.1f MB" % (size(a), size(b)))

        # What each level costs and saves against the default, on 8-bit grey.
        px = frame("grey8")
        path = os.path.join(tmp, "level.png")
        LIB.SetGFilePngCompression(-1)
        default = best(lambda: write_ours(path, px, "grey8"))
        default_size = os.path.getsize(path)
        for level in (0, 1, 3, 6, 9):
            LIB.SetGFilePngCompression(level)
            t = best(lambda: write_ours(path, px, "grey8"))
            print("level %d: %.2f x the default's time, %.2f x its size" % (level, t / default,
                                                                              os.path.getsize(path) / default_size))
        LIB.SetGFilePngCompression(-1)


if __name__ == "__main__":
    main()
