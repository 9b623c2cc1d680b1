"""Recordings for the browser tests of kadrix view, made through the library.

fixtures.py make DIR        writes grey, colour, deep and mosaic MRF recordings and two broken files into DIR
fixtures.py page REC N OUT  writes page N of REC as the library stores its samples to OUT and prints its record as JSON
fixtures.py pages REC       prints the page count
"""
import ctypes
import json
import sys

import numpy as np

import kadrix
from kadrix import _library as L

# The colour of each site of the 2 x 2 mosaic cell for the descriptor's phase,
# as the viewer shows it.
MOSAIC_CELLS = ["GRBG", "GBRG", "RGGB", "BGGR"]
SITE_VALUES = {"R": 200, "G": 100, "B": 30}


def write_mosaic(path, phase, w=64, h=48, pages=2):
    """Raw 8-bit mosaic pages whose red, green and blue sites hold 200, 100 and 30."""
    cell = MOSAIC_CELLS[phase]
    frame = np.empty((h, w), dtype=np.uint8)
    for k, site in enumerate(cell):
        frame[k // 2::2, k % 2::2] = SITE_VALUES[site]
    info = L.GFileInfo()
    info.size = 48
    info.width, info.height = w, h
    info.bitsPerPixel, info.colorFormat = 24, 2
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
    elif sys.argv[1] == "page":
        page(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "pages":
        print(len(kadrix.open(sys.argv[2])))
