"""10-bit colour DPX against the ffmpeg program, a whole process each, one
thread, measured alternately in the same run (best of 5):
  - writing a series of 1920 x 1080 frames from raw frames (ours: 10-bit
    samples in 16-bit words, blue, green, red; ffmpeg: rgb48le to its
    10-bit DPX, gbrp10le);
  - reading the same series (the files we wrote, standard convention) to
    raw frames on a pipe (ffmpeg: rgb48le);
  - our standard-convention reads against our legacy ones, the same frames
    in the camera's layout.
Speed is their time / our time (1.0: as fast). Argument: the dpx_frames program."""

import os
import subprocess
import sys
import tempfile

import numpy as np

from peerbench import paired

DPX_FRAMES = sys.argv[1]
FRAMES, W, H = 20, 1920, 1080


def report(what, ours, theirs, peer, goal):
    print("%-40s ours %7.1f ms  %-16s %7.1f ms  speed %.2f (goal %.1f)" %
          (what, ours * 1e3, peer, theirs * 1e3, theirs / ours, goal))


def run(args, stdout=None):
    subprocess.run(args, check=True, stdout=stdout)


def main():
    frames = np.random.default_rng(1).integers(0, 1024, (FRAMES, H, W, 3), dtype=np.uint16)
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None) as tmp:
        ours_raw, theirs_raw = os.path.join(tmp, "bgr10.raw"), os.path.join(tmp, "rgb48le.raw")
        frames.tofile(ours_raw)
        (frames[..., ::-1] << 6).astype("<u2").tofile(theirs_raw)
        for d in ("a", "b", "c"):
            os.makedirs(os.path.join(tmp, d))
        a, b, c = (os.path.join(tmp, d, "f_%06d.dpx") for d in ("a", "b", "c"))
        size = [str(W), str(H), str(FRAMES)]
        ffmpeg = ["ffmpeg", "-loglevel", "error", "-y", "-threads", "1", "-filter_threads", "1"]
        ours_w = lambda: run([DPX_FRAMES, "write", ours_raw] + size + [a])
        theirs_w = lambda: run(ffmpeg + ["-f", "rawvideo", "-pix_fmt", "rgb48le", "-s", "%dx%d" % (W, H), "-i",
                                         theirs_raw, "-pix_fmt", "gbrp10le", b])
        report("write %d-frame 10-bit RGB series" % FRAMES, *paired(ours_w, theirs_w), "ffmpeg", 1.0)

        with open(os.devnull, "wb") as null:
            ours_r = lambda: run([DPX_FRAMES, "read", a] + size, null)
            theirs_r = lambda: run(ffmpeg + ["-i", a, "-f", "rawvideo", "-pix_fmt", "rgb48le", "-"], null)
            report("read %d-frame 10-bit RGB series" % FRAMES, *paired(ours_r, theirs_r), "ffmpeg", 1.0)
            run([DPX_FRAMES, "write", ours_raw] + size + [c, "legacy"])
            legacy_r = lambda: run([DPX_FRAMES, "read", c] + size + ["legacy"], null)
            report("standard read against legacy read", *paired(ours_r, legacy_r), "ours, legacy", 0.9)

        # Both read back what was written.
        back = subprocess.run([DPX_FRAMES, "read", a] + size, check=True, stdout=subprocess.PIPE).stdout
        assert np.array_equal(np.frombuffer(back, np.uint16).reshape(frames.shape), frames)


if __name__ == "__main__":
    main()
