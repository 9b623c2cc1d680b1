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
- 16- and 32-bit pixels by the documented layout in numpy: each channel
  through its mask (the stored bit fields, else 5-5-5 or 8-8-8, and for
  32-bit pixels the alpha mask of a header of 56 bytes or more), an n-bit
  value v scaled to v * 255 / (2^n - 1), rounded, as bmpsuite's notes ask.
  PIL scales by floor(v * 255 / max); where it reads a file too, its decode
  must agree within that 1 level, or the script stops;
- what neither reads (2-bit palettes, more than 256 palette entries) by the
  documented layout in numpy.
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
    # Uncompressed rows and bit fields only: no reference for Huffman or
    # RLE24 (OS/2 2.x), embedded JPEG or PNG, 64-bit pixels.
    if bits not in (1, 2, 4, 8, 16, 24, 32) or (hs in (16, 64) and comp in (3, 4)) or comp in (4, 5):
        raise ValueError('no documented layout decoded here')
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
    masks = masks_of(d, hs, bits, comp)
    dtype = '<u2' if bits == 16 else '<u4'
    words = np.stack([np.frombuffer(r[:w * bits // 8], dtype) for r in rows]).astype(np.uint64)
    chans = []
    for m in masks:
        if m == 0:
            continue
        shift = (m & -m).bit_length() - 1
        top = m >> shift
        chans.append((((words >> shift) & top) * 510 + top) // (2 * top))  # v * 255 / top, rounded
    return np.stack(chans, 2).astype(np.uint8)


def masks_of(d, hs, bits, comp):
    """Red, green, blue and alpha masks of 16- and 32-bit pixels."""
    if comp in (3, 6):
        if hs == 40:  # the masks follow the header, the alpha one only for compression 6
            return list(struct.unpack('<3I', d[54:66])) + ([struct.unpack('<I', d[66:70])[0]] if comp == 6 else [0])
        if hs == 52:  # three masks in the header, no alpha field
            return list(struct.unpack('<3I', d[54:66])) + [0]
        return list(struct.unpack('<4I', d[54:70]))
    masks = [0x7C00, 0x3E0, 0x1F, 0] if bits == 16 else [0xFF0000, 0xFF00, 0xFF, 0]
    if bits == 32 and hs >= 56:
        alpha = struct.unpack('<I', d[66:70])[0]
        if alpha & 0xFFFFFF == 0:
            masks[3] = alpha
    return masks


def agrees_with_pil(path, img):
    """Stops the script when PIL reads a direct-colour file otherwise than
    the numpy decode, beyond PIL's floor against our rounding."""
    try:
        im = Image.open(path)
        im.load()
        pil = np.array(im.convert('RGBA' if 'A' in im.mode else 'RGB'))
    except Exception:
        return 'numpy'
    if pil.shape[:2] != img.shape[:2] or pil.shape[2] > img.shape[2]:
        return 'numpy'
    # PIL leaves some alpha masks out: then only the colour is compared.
    worst = int(np.abs(pil.astype(int) - img[:, :, :pil.shape[2]]).max())
    if worst > 1:
        sys.exit('%s: PIL differs from the documented layout by %d' % (path, worst))
    return 'numpy+PIL'


def reference(path):
    """(pixels, decoder) or None where no decoder gives a reference."""
    d = open(path, 'rb').read()
    hs = struct.unpack('<I', d[14:18])[0]
    comp = struct.unpack('<I', d[30:34])[0] if hs >= 40 else 0
    bits = struct.unpack('<H', d[28:30])[0] if hs >= 40 else 0
    if comp in (1, 2) and hs not in (16, 64) and bits in (4, 8):
        return rle_decode(path), 'rle-codes'
    if hs >= 40 and hs not in (16, 64) and bits in (16, 32):
        try:
            img = numpy_decode(path)
        except Exception:
            return None
        return img, agrees_with_pil(path, img)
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
