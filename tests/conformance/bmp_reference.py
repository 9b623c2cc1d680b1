#!/usr/bin/env python3
"""Independent decodes of the bmpsuite files, as 8-bit RGB or RGBA rows.

Usage: bmp_reference.py SUITE OUTDIR. For every g/ and q/ file writes
OUTDIR/<folder>_<name>.raw (rows top-down) and a line "<folder>/<name> W H C
DECODER" to OUTDIR/index.txt, where C is 3 or 4 channels. The decoder is
PIL; ImageMagick for run-length files (PIL 9's decoder misreads delta codes
and odd absolute runs of 4-bit files); for what neither reads (2-bit
palettes, bit fields PIL refuses, more than 256 palette entries, alpha bit
fields) a plain numpy decode of the documented layout, with channels scaled
as floor(v * 255 / max), which is PIL's rule where PIL decodes them too.
"""
import os, struct, subprocess, sys
import numpy as np
from PIL import Image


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
        pal_at = 14 + hs
        n = min(colours or 1 << bits, 256)
        pal = np.frombuffer(d[pal_at:pal_at + 4 * n], np.uint8).reshape(n, 4)[:, 2::-1]
        a = np.frombuffer(b''.join(rows), np.uint8).reshape(h, stride)
        bitsarr = np.unpackbits(a, axis=1).reshape(h, stride * 8 // bits, bits)[:, :w]
        idx = np.zeros((h, w), np.int64)
        for k in range(bits):
            idx = idx * 2 + bitsarr[:, :, k]
        return pal[idx], 3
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
    return np.stack(chans, 2).astype(np.uint8), len(chans)


def magick(path, channels):
    out = subprocess.run(['convert', path, '-depth', '8', ('rgba' if channels == 4 else 'rgb') + ':-'],
                         capture_output=True).stdout
    return np.frombuffer(out, np.uint8)


def main():
    suite, outdir = sys.argv[1], sys.argv[2]
    index = []
    for folder in ('g', 'q'):
        for name in sorted(os.listdir(os.path.join(suite, folder))):
            path = os.path.join(suite, folder, name)
            d = open(path, 'rb').read()
            comp = struct.unpack('<I', d[30:34])[0] if struct.unpack('<I', d[14:18])[0] >= 40 else 0
            hs = struct.unpack('<I', d[14:18])[0]
            rle = comp in (1, 2) and hs not in (16, 64)
            alpha_mask = hs >= 56 and comp == 3 and struct.unpack('<I', d[66:70])[0] != 0
            img, decoder = None, ''
            try:
                im = Image.open(path)
                im.load()
                alpha = 'A' in im.mode or im.info.get('transparency') is not None
                if not rle and not alpha and not alpha_mask:
                    img, decoder = np.array(im.convert('RGB')), 'PIL'
            except Exception:
                pass
            if img is None and rle:
                w, h = Image.open(path).size
                img, decoder = magick(path, 3).reshape(h, w, 3), 'ImageMagick'
            if img is None:
                try:
                    img, _ = numpy_decode(path)
                    decoder = 'numpy'
                except Exception:
                    continue
            h, w, c = img.shape
            open(os.path.join(outdir, folder + '_' + name + '.raw'), 'wb').write(np.ascontiguousarray(img).tobytes())
            index.append('%s/%s %d %d %d %s' % (folder, name, w, h, c, decoder))
    open(os.path.join(outdir, 'index.txt'), 'w').write('\n'.join(index) + '\n')


main()
