#!/usr/bin/env python3
"""Makes damaged.mpg, an MPEG-1 stream (I P P I P P, 64 x 48, one slice per
macroblock row) whose fourth picture, an intra one, has its second slice cut
short, and damaged.bgr, ffmpeg's decode of it (blue, green, red rows, every
frame), which conceals the lost macroblocks from the previous picture. Both
are kept in the tree: the test judges against these bytes, not against what
the installed ffmpeg does with a damaged file. Run once; review when redone."""
import subprocess, sys

def run(args):
    subprocess.run(args, check=True)

here = sys.argv[1] if len(sys.argv) > 1 else "."
clean = here + "/clean.m1v"
run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-vf", "gblur=sigma=2",
     "-frames:v", "6", "-c:v", "mpeg1video", "-g", "3", "-bf", "0", "-q:v", "3", "-slices", "3",
     "-f", "mpeg1video", clean])
s = bytearray(open(clean, "rb").read())
codes = [i for i in range(len(s) - 3) if s[i] == 0 and s[i + 1] == 0 and s[i + 2] == 1]
pictures = [i for i in codes if s[i + 3] == 0]
fourth = pictures[3]
slice2 = next(i for i in codes if i > fourth and s[i + 3] == 2)
slice3 = next(i for i in codes if i > slice2)
keep = slice2 + 4 + (slice3 - slice2 - 4) // 3  # a third of the slice, then the next start code
del s[keep:slice3]
open(here + "/damaged.mpg", "wb").write(s)
run(["ffmpeg", "-v", "error", "-y", "-i", here + "/damaged.mpg", "-fps_mode", "passthrough", "-vf",
     "scale=in_h_chr_pos=128:in_v_chr_pos=128:flags=bicubic+accurate_rnd+full_chroma_int,format=bgr24",
     "-f", "rawvideo", here + "/damaged.bgr"])
import os
os.remove(clean)
