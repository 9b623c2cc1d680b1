"""1280 x 1024 recordings for bench/view_latency.js: grey and colour MRF, made
through the library, with a moving pattern so that MPEG and JPEG see real
picture content rather than noise."""
import sys

import numpy as np

import kadrix


def frames(n, colour):
    h, w = 1024, 1280
    y, x = np.mgrid[0:h, 0:w]
    base = ((x * 255) // w).astype(np.int32)
    rng = np.random.default_rng(7)
    for k in range(n):
        cx, cy = 200 + 4 * k, 300 + 2 * k
        disc = ((x - cx) ** 2 + (y - cy) ** 2) < 120 ** 2
        g = (base + 40 * np.sin((y + 8 * k) / 37.0) + rng.integers(-6, 7, size=(h, w))).clip(0, 255)
        g[disc] = 255 - g[disc]
        g = g.astype(np.uint8)
        yield np.stack([g, np.roll(g, 64, axis=1), 255 - g], axis=-1) if colour else g


folder, count = sys.argv[1], int(sys.argv[2])
kadrix.write(folder + "/grey.mrf", list(frames(count, False)), fps=1000)
kadrix.write(folder + "/colour.mrf", list(frames(count, True)), fps=1000)
