#!/usr/bin/env python3
"""TIFF files made by other writers, each with the values another reader sees.

Usage: tiff_corpus.py OUTDIR. Writes the files to OUTDIR and a line per file
to OUTDIR/index.txt: "NAME PAGES CHANNELS TOLERANCE REFERENCE", or
"NAME refused" for a file the library must refuse. REFERENCE is the raw file
of the expected samples of page 0 (little-endian 16-bit words, channels
interleaved: grey, grey+alpha, palette index, RGB or RGBA), decoded by
tifffile where it can (uncompressed and deflate files) and by PIL otherwise;
TOLERANCE is the largest difference allowed (colour conversions of JPEG and
CMYK files round differently in each decoder).
"""
import os, subprocess, sys
import numpy as np
import tifffile
from PIL import Image

out = sys.argv[1]
index = []
rng = np.random.default_rng(7)
H, W = 37, 53
grey8 = rng.integers(0, 256, (H, W), dtype=np.uint8)
grey16 = rng.integers(0, 65536, (H, W), dtype=np.uint16)
rgb8 = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
rgb16 = rng.integers(0, 65536, (H, W, 3), dtype=np.uint16)
# Smooth colour for lossy JPEG: random noise would round in every decoder alike but badly.
yy, xx = np.mgrid[0:H, 0:W]
smooth = np.stack([xx * 4, yy * 6, (xx + yy) * 2], 2).astype(np.uint8)


def path(name):
    return os.path.join(out, name)


def add(name, expected, pages=1, tolerance=0):
    a = np.asarray(expected)
    channels = 1 if a.ndim == 2 else a.shape[2]
    a.astype('<u2').tofile(path(name + '.ref'))
    index.append('%s %d %d %d %s' % (name, pages, channels, tolerance, name + '.ref'))


def refused(name):
    index.append('%s refused' % name)


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def pil(name):
    return np.array(Image.open(path(name)))


# tifffile
tifffile.imwrite(path('tf_grey16.tif'), grey16)
add('tf_grey16.tif', tifffile.imread(path('tf_grey16.tif')))
tifffile.imwrite(path('tf_rgb16.tif'), rgb16, photometric='rgb')
add('tf_rgb16.tif', tifffile.imread(path('tf_rgb16.tif')))
tifffile.imwrite(path('tf_tiled.tif'), rgb8, photometric='rgb', tile=(16, 16))
add('tf_tiled.tif', tifffile.imread(path('tf_tiled.tif')))
tifffile.imwrite(path('tf_tiled16.tif'), grey16, tile=(16, 32))
add('tf_tiled16.tif', tifffile.imread(path('tf_tiled16.tif')))
tifffile.imwrite(path('tf_planes.tif'), np.moveaxis(rgb8, 2, 0), photometric='rgb', planarconfig='separate')
add('tf_planes.tif', rgb8)
tifffile.imwrite(path('tf_planes16.tif'), np.moveaxis(rgb16, 2, 0), photometric='rgb', planarconfig='separate')
add('tf_planes16.tif', rgb16)
tifffile.imwrite(path('tf_white8.tif'), grey8, photometric='miniswhite')
add('tf_white8.tif', 255 - tifffile.imread(path('tf_white8.tif')))
tifffile.imwrite(path('tf_white1.tif'), grey8 > 100, photometric='miniswhite')
add('tf_white1.tif', (grey8 <= 100).astype(np.uint8))
tifffile.imwrite(path('tf_white16.tif'), grey16, photometric='miniswhite')
add('tf_white16.tif', 65535 - tifffile.imread(path('tf_white16.tif')))
rgba = np.concatenate([rgb8, grey8[:, :, None]], 2)
tifffile.imwrite(path('tf_rgba.tif'), rgba, photometric='rgb', extrasamples=['unassalpha'])
add('tf_rgba.tif', rgba)
ga = np.stack([grey8, 255 - grey8], 2)
tifffile.imwrite(path('tf_greyalpha.tif'), ga, photometric='minisblack', extrasamples=['unassalpha'])
add('tf_greyalpha.tif', ga)
rgba16 = np.concatenate([rgb16, grey16[:, :, None]], 2)
tifffile.imwrite(path('tf_rgba16.tif'), rgba16, photometric='rgb', extrasamples=['unassalpha'])
add('tf_rgba16.tif', tifffile.imread(path('tf_rgba16.tif')))
ga16 = np.stack([grey16, 65535 - grey16], 2)
tifffile.imwrite(path('tf_greyalpha16.tif'), ga16, photometric='minisblack', extrasamples=['assocalpha'],
                 compression='zlib', rowsperstrip=7)
add('tf_greyalpha16.tif', tifffile.imread(path('tf_greyalpha16.tif')))
tifffile.imwrite(path('tf_deflate.tif'), grey16, compression='zlib', rowsperstrip=5)
add('tf_deflate.tif', tifffile.imread(path('tf_deflate.tif')))
stack = rng.integers(0, 256, (5, H, W), dtype=np.uint8)
tifffile.imwrite(path('tf_stack.tif'), stack)
add('tf_stack.tif', stack[0], pages=5)
cmyk = rng.integers(0, 256, (H, W, 4), dtype=np.uint8)
tifffile.imwrite(path('tf_cmyk.tif'), cmyk, photometric='separated')
add('tf_cmyk.tif', np.array(Image.open(path('tf_cmyk.tif')).convert('RGB')), tolerance=1)
tifffile.imwrite(path('tf_float.tif'), grey8.astype(np.float32), tile=(16, 16))
refused('tf_float.tif')
tifffile.imwrite(path('tf_int16.tif'), grey16.astype(np.int16))
refused('tf_int16.tif')

# PIL
for mode, data in (('L', grey8), ('RGB', rgb8), ('I;16', grey16)):
    name = 'pil_%s.tif' % mode.replace(';', '')
    Image.fromarray(data).save(path(name)) if mode != 'I;16' else Image.fromarray(data, 'I;16').save(path(name))
    add(name, pil(name))
Image.fromarray(grey8 > 127).save(path('pil_1.tif'))
add('pil_1.tif', pil('pil_1.tif').astype(np.uint8))
Image.fromarray(rgb8).quantize(16).save(path('pil_P.tif'))
add('pil_P.tif', pil('pil_P.tif'))
Image.fromarray(rgb8).save(path('pil_lzw.tif'), compression='tiff_lzw')
add('pil_lzw.tif', rgb8)
Image.fromarray(smooth).save(path('pil_jpeg.tif'), compression='jpeg')
add('pil_jpeg.tif', pil('pil_jpeg.tif'), tolerance=2)

# ImageMagick
Image.fromarray(rgb8).save(path('src.png'))
Image.fromarray(grey16, 'I;16').save(path('src16.png'))
run('convert', path('src.png'), '-colors', '16', '-type', 'Palette', '-depth', '4', path('im_pal4.tif'))
add('im_pal4.tif', pil('im_pal4.tif'))
run('convert', path('src16.png'), '-depth', '16', path('im_grey16.tif'))
add('im_grey16.tif', tifffile.imread(path('im_grey16.tif')))
run('convert', path('src.png'), '-depth', '16', path('im_rgb16.tif'))
add('im_rgb16.tif', tifffile.imread(path('im_rgb16.tif')))
# 16-bit alpha from 8-bit samples with alpha (PIL writes no 16-bit alpha TIFF).
Image.fromarray(rgba).save(path('src_rgba.png'))
run('convert', path('src_rgba.png'), '-depth', '16', path('im_rgba16.tif'))
add('im_rgba16.tif', tifffile.imread(path('im_rgba16.tif')))
Image.fromarray(ga, 'LA').save(path('src_la.png'))
run('convert', path('src_la.png'), '-depth', '16', '-type', 'GrayscaleAlpha', path('im_greyalpha16.tif'))
add('im_greyalpha16.tif', tifffile.imread(path('im_greyalpha16.tif')))
run('convert', path('src.png'), '-colorspace', 'gray', '-threshold', '50%', '-depth', '1', path('im_bilevel.tif'))
add('im_bilevel.tif', pil('im_bilevel.tif').astype(np.uint8))

# ffmpeg
for fmt in ('gray', 'gray16le', 'rgb24', 'rgb48le'):
    name = 'ff_%s.tif' % fmt
    run('ffmpeg', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=%dx%d' % (W, H), '-frames:v', '1',
        '-pix_fmt', fmt, path(name))
    add(name, tifffile.imread(path(name)))

# tiffcp, from tifffile's uncompressed files
Image.fromarray(smooth).save(path('smooth.tif'))
for name, src, args, tol in (('cp_lzw.tif', 'tf_rgb16.tif', ['-c', 'lzw'], 0),
                             ('cp_zip.tif', 'tf_grey16.tif', ['-c', 'zip'], 0),
                             ('cp_jpeg.tif', 'smooth.tif', ['-c', 'jpeg'], 2),
                             ('cp_tiles.tif', 'tf_rgb16.tif', ['-t', '-w', '16', '-l', '16'], 0),
                             ('cp_separate.tif', 'pil_RGB.tif', ['-p', 'separate'], 0),
                             ('cp_separate_lzw.tif', 'pil_RGB.tif', ['-p', 'separate', '-c', 'lzw'], 0)):
    run('tiffcp', *args, path(src), path(name))
    add(name, pil(name) if name == 'cp_jpeg.tif' else tifffile.imread(path(src)), tolerance=tol)

open(path('index.txt'), 'w').write('\n'.join(index) + '\n')
