"""Decodes image files with other programs into the layout of a library page.

    reference.py OUTDIR FILE...
    reference.py --store REFFILE FILE...

For each FILE writes OUTDIR/<name>.raw (the expected pixels) and a line of
OUTDIR/manifest.txt:

    name width height bitsPerPixel colorFormat rowBytes rows palette-hex|-

or "name refused" when the file is not a valid PNG. With --store, writes
the lines alone to REFFILE, each ending in the 64-bit FNV-1a digest of the
expected pixels in place of the .raw file: this is how pngsuite.ref, the
stored reference of the vendored PngSuite, is made (run it again, and
review the difference, only when the suite or the expected layout changes). PNG is decoded by PIL,
16-bit colour and grey+alpha by ImageMagick (PIL keeps 8 bits of them).
Other files (DPX, JPEG) are decoded by ImageMagick to 16-bit or 8-bit RGB.
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
from PIL import Image


def png_chunks(data):
    """(type, payload) of every chunk; raises ValueError on a broken file."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("signature")
    at, out = 8, []
    while at + 12 <= len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        payload = data[at + 8:at + 8 + n]
        if len(payload) != n:
            raise ValueError("short chunk")
        (crc,) = struct.unpack(">I", data[at + 8 + n:at + 12 + n])
        if zlib.crc32(kind + payload) != crc:
            raise ValueError("crc")
        out.append((kind, payload))
        at += 12 + n
        if kind == b"IEND":
            return out
    raise ValueError("no IEND")


def without_colour_chunks(path):
    """A copy of a PNG without gAMA, cHRM, sRGB and iCCP: ImageMagick would
    otherwise convert the samples from the colour space they name."""
    data = open(path, "rb").read()
    out = bytearray(data[:8])
    at = 8
    while at + 12 <= len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        if data[at + 4:at + 8] not in (b"gAMA", b"cHRM", b"sRGB", b"iCCP"):
            out += data[at:at + 12 + n]
        at += 12 + n
    fd, copy = tempfile.mkstemp(suffix=".png")
    with os.fdopen(fd, "wb") as f:
        f.write(out)
    return copy


def magick(path, fmt, depth):
    """Raw samples of `path` from ImageMagick, as an array of uint8 or uint16."""
    source = without_colour_chunks(path) if path.lower().endswith(".png") else path
    try:
        raw = subprocess.run(["convert", source, "-endian", "MSB", "-depth", str(depth), fmt + ":-"], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    finally:
        if source != path:
            os.remove(source)
    return np.frombuffer(raw, dtype=">u2" if depth == 16 else np.uint8).astype(
        np.uint16 if depth == 16 else np.uint8)


def pack(values, depth, width):
    """Rows of `depth`-bit values packed most significant first."""
    rows = []
    per = 8 // depth
    for row in values:
        padded = list(row) + [0] * ((-width) % per)
        out = bytearray()
        for i in range(0, len(padded), per):
            b = 0
            for v in padded[i:i + per]:
                b = (b << depth) | int(v)
            out.append(b)
        rows.append(bytes(out))
    return b"".join(rows)


def words(a):
    return np.ascontiguousarray(a.astype("<u2")).tobytes()


def png_reference(path):
    data = open(path, "rb").read()
    chunks = png_chunks(data)
    ihdr = dict(chunks)[b"IHDR"]
    width, height, depth, ctype = struct.unpack(">IIBB", ihdr[:10])
    sbit = dict(chunks).get(b"sBIT")
    plte = dict(chunks).get(b"PLTE")
    im = Image.open(path)
    im.load()
    bits = 16
    if depth == 16 and sbit:
        s = max(sbit[:3]) if ctype in (2, 6) else sbit[0]
        bits = s if 1 <= s <= 16 else 16
    shift = 16 - bits
    palette = "-"
    if ctype in (0, 3) and depth < 8:
        if im.mode == "1":
            values = (np.array(im) > 0).astype(np.uint8)
        elif im.mode == "P":
            values = np.array(im)
        else:
            values = np.array(im).astype(np.uint32) * ((1 << depth) - 1) // 255
        pixels = pack(values, depth, width)
        desc = (depth, 0 if ctype == 0 else 1, (width * depth + 7) // 8)
    elif ctype in (0, 3) and depth == 8:
        pixels = np.array(im).astype(np.uint8).tobytes()
        desc = (8, 0 if ctype == 0 else 1, width)
    elif ctype == 0:
        pixels = words(np.array(im).astype(np.uint32) >> shift)
        desc = (bits, 0, 2 * width)
    elif ctype == 2 and depth == 8:
        pixels = np.array(im.convert("RGB"))[:, :, ::-1].tobytes()
        desc = (24, 2, 3 * width)
    elif ctype == 2:
        rgb = magick(path, "rgb", 16).reshape(height, width, 3) >> shift
        pixels = words(rgb[:, :, ::-1])
        desc = (3 * bits, 2, 6 * width)
    elif ctype == 6 and depth == 8:
        a = np.array(im.convert("RGBA"))
        pixels = a[:, :, 2::-1].tobytes() + a[:, :, 3].tobytes()
        desc = (24, 4, 4 * width)
    elif ctype == 6:
        a = magick(path, "rgba", 16).reshape(height, width, 4) >> shift
        pixels = words(a[:, :, 2::-1]) + words(a[:, :, 3])
        desc = (3 * bits, 4, 8 * width)
    elif ctype == 4 and depth == 8:
        a = np.array(im.convert("LA"))
        pixels = a[:, :, 0].tobytes() + a[:, :, 1].tobytes()
        desc = (8, 3, 2 * width)
    else:
        a = magick(path, "rgba", 16).reshape(height, width, 4) >> shift
        pixels = words(a[:, :, 0]) + words(a[:, :, 3])
        desc = (bits, 3, 4 * width)
    if ctype == 3 and plte:
        palette = plte.hex()
    return width, height, desc, pixels, palette


def other_reference(path):
    """DPX and JPEG: ImageMagick's RGB or grey, 8 or 16 bits by the file's depth."""
    info = subprocess.run(["identify", "-format", "%w %h %z %[channels]", path], check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode().split()
    width, height, depth = int(info[0]), int(info[1]), int(info[2])
    grey = info[3].startswith("gray")
    d = 16 if depth > 8 else 8
    fmt = "gray" if grey else "rgb"
    a = magick(path, fmt, d)
    if d == 16:
        a = a >> (16 - depth)
    if grey:
        pixels = words(a) if d == 16 else a.tobytes()
        return width, height, (depth, 0, width * (2 if d == 16 else 1)), pixels, "-"
    a = a.reshape(height, width, 3)[:, :, ::-1]
    pixels = words(a) if d == 16 else a.tobytes()
    return width, height, (3 * depth, 2, width * (6 if d == 16 else 3)), pixels, "-"


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def main():
    store = sys.argv[1] == "--store"
    out = sys.argv[2] if store else sys.argv[1]
    lines = []
    for path in sys.argv[3 if store else 2:]:
        name = os.path.basename(path)
        try:
            if path.lower().endswith(".png"):
                width, height, desc, pixels, palette = png_reference(path)
            else:
                width, height, desc, pixels, palette = other_reference(path)
        except Exception:  # a broken file: the library must refuse it too
            lines.append("%s refused\n" % name)
            continue
        line = "%s %d %d %d %d %d %d %s" % ((name, width, height) + desc + (height, palette))
        if store:
            lines.append("%s 0 %s\n" % (line, fnv1a64(pixels)))
            continue
        with open(os.path.join(out, name + ".raw"), "wb") as f:
            f.write(pixels)
        lines.append(line + "\n")
    with open(out if store else os.path.join(out, "manifest.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
