"""Reading every frame of a 100-frame 1280 x 1024 MRF through Python,
against the same page loop in C, measured alternately in the same run; and
colour frames (delivered in red, green, blue order) against np.fromfile of
the same bytes, alone and with the reversed-channel copy numpy needs."""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import kadrix  # noqa: E402

READ_ALL = sys.argv[1]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.mrf")
        frames = np.random.default_rng(1).integers(0, 256, (100, 1024, 1280), dtype=np.uint8)
        kadrix.write(path, frames, fps=1000.0)
        py, c = [], []
        rec = kadrix.open(path)
        for _ in range(5):
            t0 = time.perf_counter()
            for frame in rec:
                pass
            py.append(time.perf_counter() - t0)
            out = subprocess.run([READ_ALL, path, "1"], check=True, capture_output=True, text=True).stdout
            c.append(float(out.split()[0]))
        rec.close()
        best_py, best_c = min(py), min(c)
        print("python_read: 100 frames 1280x1024 MRF  python %.1f ms  C %.1f ms  cost ratio %.2f (limit 1.2)"
              % (best_py * 1e3, best_c * 1e3, best_py / best_c))
        colour_frames(tmp)


def colour_frames(tmp, n=20, h=1024, w=1280):
    path, raw = os.path.join(tmp, "colour.mrf"), os.path.join(tmp, "colour.raw")
    frames = np.random.default_rng(2).integers(0, 256, (n, h, w, 3), dtype=np.uint8)
    kadrix.write(path, frames, fps=1000.0)
    frames[..., ::-1].tofile(raw)  # the bytes as the file holds them: blue, green, red
    size = h * w * 3
    rec = kadrix.open(path)
    ways = {
        "rec[i]": lambda i: rec[i],
        "np.fromfile": lambda i: np.fromfile(raw, np.uint8, size, offset=i * size),
        "np.fromfile + reversed copy": lambda i: np.ascontiguousarray(
            np.fromfile(raw, np.uint8, size, offset=i * size).reshape(h, w, 3)[..., ::-1]),
    }
    best = {k: float("inf") for k in ways}
    for _ in range(7):
        for name, read in ways.items():
            t0 = time.perf_counter()
            for i in range(n):
                read(i)
            best[name] = min(best[name], (time.perf_counter() - t0) / n)
    assert (rec[n - 1] == frames[n - 1]).all()
    rec.close()
    ours = best["rec[i]"]
    for name in ("np.fromfile + reversed copy", "np.fromfile"):
        print("python colour frame 1280x1024: rec[i] %.2f ms  %s %.2f ms  speed ratio %.2f (goal %s)"
              % (ours * 1e3, name, best[name] * 1e3, best[name] / ours, "1.0" if "copy" in name else "0.5"))


if __name__ == "__main__":
    main()
