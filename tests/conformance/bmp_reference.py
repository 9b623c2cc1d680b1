#!/usr/bin/env python3
"""Reference decodes of the bmpsuite files, kept in the tree as bmpsuite.ref.

Usage: bmp_reference.py [SUITE [REFFILE]] (default: bmpsuite/ and
bmpsuite.ref beside this script). Run it again, and review the difference,
only when the suite or the expected decoding changes; the tests read the
stored file and never run another decoder on the suite.

Each line of REFFILE is "<folder>/<name> W H C DECODER DIGEST": the page as
8-bit RGB (C = 3) or RGBA (C = 4) rows, top-down, and the 64-bit FNV-1a
digest of those bytes in hex. A g/ or q/ file without a line has no
reference decode: the library must refuse it. The decoders:
- PIL for the plain palette, RGB and bit-field files it reads;
- run-length files (RLE4, RLE8) by the documented codes below, because
  decoders disagree on cut files and PIL 9 misreads delta codes: pixels that
  the codes leave undefined (a delta, an early end of line or of the bitmap,
  data cut short) are palette index 0;
- what neither reads (2-bit palettes, bit fields PIL refuses, more than 256
  palette entries, alpha bit fields) by the documented layout in numpy,
  channels scaled as floor(v * 255 / max), which is PIL's rule where PIL
  decodes them too.
"""
import os, struct, sys
import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def fnv1a64(data):
    """FNV-1a over the bytes, vectorised by nothing: the files are small."""
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return '%016x' % h


def palette_of(d, hs, bits, colours):
    pal_at = 14 + hs
    n = min(colours or 1 << bits, 256)
    return np.frombuffer(d[pal_at:pal_at + 4 * n], np.uint8).reshape(n, 4)[:, 2::-1]


def rle_decode(path):
    """BI_RLE8 / BI_RLE4 by their codes; undefined pixels are index 0."""
    d = open(path, 'rb').read()
    offset = struct.unpack('<I', d[10:14])[0]
    hs = struct.unpack('<I', d[14:18])[0]
    w, h, _, bits, _ = struct.unpack('<iiHHI', d[18:34])
    colours = struct.unpack('<I', d[46:50])[0]
    topdown = h < 0
    h = abs(h)
    idx = np.zeros((h, w), np.int64)
    data = d[offset:]
    at, x, y = 0, 0, 0

    def put(v):
        nonlocal x
        if x < w and y < h:
            idx[y, x] = v
        x += 1

    while at + 1 < len(data) and y < h:
        n, v = data[at], data[at + 1]
        at += 2
        if n > 0:  # a run of n pixels; RLE4 alternates the two nibbles
            for i in range(n):
                put(v if bits == 8 else (v >> 4 if i % 2 == 0 else v & 15))
        elif v == 0:  # end of line
            x, y = 0, y + 1
        elif v == 1:  # end of bitmap
            break
        elif v == 2:  # delta
            if at + 1 >= len(data):
                break
            x, y = x + data[at], y + data[at + 1]
            at += 2
        else:  # an absolute run of v pixels, padded to a 16-bit boundary
            nbytes = v if bits == 8 else (v + 1) // 2
            raw = data[at:at + nbytes]
            for i in range(v):
                if bits == 8:
                    if i >= len(raw):
                        break
                    put(raw[i])
                else:
                    if i // 2 >= len(raw):
                        break
                    put(raw[i // 2] >> 4 if i % 2 == 0 else raw[i // 2] & 15)
            at += nbytes + (nbytes & 1)
    if not topdown:
        idx = idx[::-1]
    pal = palette_of(d, hs, bits, colours)
    return pal[np.minimum(idx, len(pal) - 1)]


def numpy_decode(path):
    d = open(path, 'rb').read()
    offset = struct.unpack('<I', d[10:14])[0]
    hs = struct.unpack('<I', d[14:18])[0]
    w, h, _, bits, comp = struct.unpack('<iiHHI', d[18:34])
    colours = struct.unpack('<I', d[46:50])[0]
    topdown = h < 0
    h = abs(h)
    stride = (w * bits + 31) // 32 * 4
    rows = [d[offset + y * stride: offset + y * stride + stride] for y in range(h)]
    if not topdown:
        rows = rows[::-1]
    if bits <= 8:
        pal = palette_of(d, hs, bits, colours)
        a = np.frombuffer(b''.join(rows), np.uint8).reshape(h, stride)
        bitsarr = np.unpackbits(a, axis=1).reshape(h, stride * 8 // bits, bits)[:, :w]
        idx = np.zeros((h, w), np.int64)
        for k in range(bits):
            idx = idx * 2 + bitsarr[:, :, k]
        return pal[idx]
    if hs == 40:
        masks = list(struct.unpack('<4I', d[54:70])) if comp == 6 else list(struct.unpack('<3I', d[54:66])) + [0]
    else:
        masks = list(struct.unpack('<4I', d[54:70]))
    dtype = '<u2' if bits == 16 else '<u4'
    words = np.stack([np.frombuffer(r[:w * bits // 8], dtype) for r in rows]).astype(np.uint64)
    chans = []
    for m in masks:
        if m == 0:
            continue
        shift = (m & -m).bit_length() - 1
        top = m >> shift
        chans.append(((words >> shift) & top) * 255 // top)
    return np.stack(chans, 2).astype(np.uint8)


def reference(path):
    """(pixels, decoder) or None where no decoder gives a reference."""
    d = open(path, 'rb').read()
    hs = struct.unpack('<I', d[14:18])[0]
    comp = struct.unpack('<I', d[30:34])[0] if hs >= 40 else 0
    bits = struct.unpack('<H', d[28:30])[0] if hs >= 40 else 0
    if comp in (1, 2) and hs not in (16, 64) and bits in (4, 8):
        return rle_decode(path), 'rle-codes'
    alpha_mask = hs >= 56 and comp == 3 and struct.unpack('<I', d[66:70])[0] != 0
    try:
        im = Image.open(path)
        im.load()
        alpha = 'A' in im.mode or im.info.get('transparency') is not None
        if not alpha and not alpha_mask:
            return np.array(im.convert('RGB')), 'PIL'
    except Exception:
        pass
    try:
        return numpy_decode(path), 'numpy'
    except Exception:
        return None


def main():
    suite = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, 'bmpsuite')
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, 'bmpsuite.ref')
    lines = []
    for folder in ('g', 'q'):
        for name in sorted(os.listdir(os.path.join(suite, folder))):
            got = reference(os.path.join(suite, folder, name))
            if got is None:
                continue
            img, decoder = got
            h, w, c = img.shape
            digest = fnv1a64(np.ascontiguousarray(img, np.uint8).tobytes())
            lines.append('%s/%s %d %d %d %s %s\n' % (folder, name, w, h, c, decoder, digest))
    with open(out, 'w') as f:
        f.writelines(lines)


if __name__ == '__main__':
    main()
