"""Reading every frame of a 100-frame 1280 x 1024 MRF through Python,
against the same page loop in C, measured alternately in the same run."""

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


if __name__ == "__main__":
    main()
