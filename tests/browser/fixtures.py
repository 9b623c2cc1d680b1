"""Recordings for the browser tests of kadrix view, made through the library.

fixtures.py make DIR        writes grey, colour, deep and mosaic MRF recordings and two broken files into DIR
fixtures.py timed DIR       writes two IRIG-stamped cameras, a moving disc and a 12-bit ramp into DIR
fixtures.py replace REC     writes a 100 x 80 recording of 5 pages over REC
fixtures.py disc N          prints the disc's true centre on pages 0..N-1
fixtures.py page REC N OUT  writes page N of REC as the library stores its samples to OUT and prints its record as JSON
fixtures.py pages REC       prints the page count
"""
import ctypes
import json
import os
import sys

import numpy as np

import kadrix
from kadrix import _library as L

# The colour of each site of the 2 x 2 mosaic cell for the descriptor's phase,
# as the viewer shows it.
MOSAIC_CELLS = ["GRBG", "GBRG", "RGGB", "BGGR"]
SITE_VALUES = {"R": 200, "G": 100, "B": 30}


def write_mosaic(path, phase, w=64, h=48, pages=2, bits=8):
    """Raw mosaic pages whose red, green and blue sites hold 200, 100 and 30
    (times 16, with noise and a gradient, at 12 bits)."""
    cell = MOSAIC_CELLS[phase]
    frame = np.empty((h, w), dtype=np.uint8 if bits == 8 else np.uint16)
    for k, site in enumerate(cell):
        frame[k // 2::2, k % 2::2] = SITE_VALUES[site] * (1 if bits == 8 else 16)
    if bits != 8:
        rng = np.random.default_rng(3)
        frame = (frame + np.arange(w, dtype=np.uint16)[None, :] * 8 + rng.integers(0, 64, size=(h, w))).astype(np.uint16)
    info = L.GFileInfo()
    info.size = 48
    info.width, info.height = w, h
    info.bitsPerPixel, info.colorFormat = 3 * bits, 2
    info.bayer, info.bayerPattern = 1, phase
    info.frameRate = 25.0
    handle = ctypes.c_void_p()
    L.check(L.OpenGFile(L.encode_path(path), ctypes.byref(handle)), path)
    try:
        for page in range(pages):
            L.check(L.WriteGFilePage(handle, page, pages, ctypes.byref(info), None, None, frame.ctypes.data), path)
    finally:
        L.CloseGFile(handle)


def record(page, fps):
    us = page * 1000000 // fps
    second = 9 + us // 1000000
    return {
        "elapsedMinutes": 0,
        "elapsedMicroseconds": us,
        "irigPresent": 1,
        "irigDays": [1, 2, 3],
        "irigHours": [1, 4],
        "irigMinutes": [3, 5],
        "irigSeconds": [second // 10 % 6, second % 10],
        "irigMicroseconds": (123456 + us) % 1000000,
    }


def make(folder):
    rng = np.random.default_rng(19)
    w, h, n, fps = 320, 240, 64, 100
    grey = rng.integers(0, 256, size=(n, h, w), dtype=np.uint8)
    grey[:, :, :8] = np.arange(n, dtype=np.uint8)[:, None, None]  # a band that names the page
    kadrix.write(folder + "/grey.mrf", grey, fps=fps, metadata=[record(p, fps) for p in range(n)])
    colour = rng.integers(0, 256, size=(n, h, w, 3), dtype=np.uint8)
    kadrix.write(folder + "/colour.mrf", colour, fps=fps / 2, metadata=[record(2 * p, fps) for p in range(n)])
    deep = rng.integers(0, 4096, size=(16, h, w), dtype=np.uint16)
    kadrix.write(folder + "/deep.mrf", deep, fps=fps, bits=12)
    # A header that promises frames the file does not hold.
    with open(folder + "/grey.mrf", "rb") as f:
        head = f.read(4096)
    with open(folder + "/broken.mrf", "wb") as f:
        f.write(head)
    write_mosaic(folder + "/mosaic.mrf", 3)
    with open(folder + "/junk.mrf", "wb") as f:
        f.write(rng.integers(0, 256, size=3000, dtype=np.uint8).tobytes())


def irig_record(us_of_day, elapsed_us, trigger=False, exposure=0):
    """A record whose IRIG time is `us_of_day` microseconds into day 3."""
    seconds, micro = divmod(us_of_day, 1000000)
    h, rest = divmod(seconds, 3600)
    m, sec = divmod(rest, 60)
    return {
        "elapsedMinutes": elapsed_us // 60000000,
        "elapsedMicroseconds": elapsed_us % 60000000,
        "irigPresent": 1,
        "irigDays": [0, 0, 3],
        "irigHours": [h // 10, h % 10],
        "irigMinutes": [m // 10, m % 10],
        "irigSeconds": [sec // 10, sec % 10],
        "irigMicroseconds": micro,
        "triggerFrame": int(trigger),
        "exposure": exposure,
    }


def disc_centre(page):
    """The known path of the moving disc: sub-pixel steps, a curve in y."""
    return 40.0 + 0.37 * page, 50.0 + 12.0 * np.sin(page / 35.0)


def make_timed(folder):
    """Two cameras at 20000 fps, B started 5 ms (100 pages) after A on IRIG;
    a disc moving along a known path; a ramp."""
    fps, n, w, h = 20000, 200, 64, 48
    start = (17 * 3600 + 20 * 60) * 1000000  # 17:20:00.000000
    rng = np.random.default_rng(5)
    for name, offset, trigger in (("camA.mrf", 0, 40), ("camB.mrf", 5000, 10)):
        frames = rng.integers(0, 256, size=(n, h, w), dtype=np.uint8)
        records = [irig_record(start + offset + p * 50, p * 50, p == trigger, 40 + p) for p in range(n)]
        kadrix.write(folder + "/" + name, frames, fps=fps, metadata=records)
    w, h, n = 160, 120, 200
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    frames = np.empty((n, h, w), dtype=np.uint8)
    for p in range(n):
        cx, cy = disc_centre(p)
        r = np.hypot(xx - cx, yy - cy)
        # A disc of radius 6 with a soft edge, on a faint fixed texture.
        frames[p] = np.clip(30 + 190 / (1 + np.exp((r - 6.0) * 1.5)) + 6 * np.sin(xx / 3) * np.cos(yy / 4), 0, 255)
    kadrix.write(folder + "/disc.mrf", frames, fps=1000,
                 metadata=[irig_record(start + p * 1000, p * 1000, p == 20) for p in range(n)])
    ramp = np.tile(np.arange(0, 4096, 32, dtype=np.uint16), (32, 1))
    kadrix.write(folder + "/ramp.mrf", np.stack([ramp, ramp]), fps=100, bits=12)
    write_mosaic(folder + "/deepmosaic.mrf", 2, w=96, h=64, pages=6, bits=12)


def replace(path):
    """Writes a recording of another size and length over `path`, as a copy renamed into place."""
    frames = np.arange(5 * 80 * 100, dtype=np.uint32).reshape(5, 80, 100).astype(np.uint8)
    kadrix.write(path + ".new.mrf", frames, fps=50)
    os.replace(path + ".new.mrf", path)


def page(path, n, out):
    rec = kadrix.open(path, bgr=True)  # the samples as stored: blue, green, red
    np.ascontiguousarray(rec[n]).tofile(out)
    try:
        meta = rec.metadata(n) or {}
    except L.Error:
        meta = {}
    print(json.dumps({k: v for k, v in meta.items() if isinstance(v, (int, float, str, list))}))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "timed":
        make_timed(sys.argv[2])
    elif sys.argv[1] == "replace":
        replace(sys.argv[2])
    elif sys.argv[1] == "disc":
        print(json.dumps([disc_centre(p) for p in range(int(sys.argv[2]))]))
    elif sys.argv[1] == "page":
        page(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "pages":
        print(len(kadrix.open(sys.argv[2])))
