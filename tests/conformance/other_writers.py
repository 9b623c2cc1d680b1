#!/usr/bin/env python3
"""Files made by other writers from known samples, with what the library must
deliver for each.

    other_writers.py OUTDIR PROGRAM

PROGRAM is one of gdal, oiio, vips, gm, netpbm, ffmpeg. Its files go into
OUTDIR, with OUTDIR/manifest.txt in the form of reference.py (name width
height bitsPerPixel colorFormat rowBytes rows palette tolerance; the expected
pixels in OUTDIR/<name>.raw, in the library's layout in the standard
convention) or "name refused" for a kind the library refuses by name.
OUTDIR/version.txt names the program's version, OUTDIR/skipped.txt each file
the program could not make.

The samples are the reference wherever the writer stores them unchanged (the
writers of TIFF, PNG and BMP here keep 8- and 16-bit samples as given); where
it converts them (DPX at 10 and 12 bits, or OpenImageIO's float pipeline,
which may move a 16-bit sample by one level) ffmpeg's decode of the file is
the reference, as an independent decoder.
"""

import os
import shutil
import subprocess
import sys

import numpy as np

W, H = 13, 7  # odd sizes: rows that need padding

out, program = sys.argv[1], sys.argv[2]
lines, skipped = [], []


def samples(depth, channels, seed):
    rng = np.random.default_rng(seed)
    v = rng.integers(0, 1 << depth, (H, W, channels))
    v[0, 0] = (1 << depth) - 1
    v[0, 1] = 0
    return v


def widen(v, depth):
    """16-bit samples that a writer reduces to `v` at `depth` bits by rounding,
    truncating or shifting alike (just above v * 65535 / (2^d - 1))."""
    if depth == 16:
        return v.astype(np.uint16)
    return np.ceil(v * 65535.0 / ((1 << depth) - 1)).astype(np.uint16)


def path(name):
    return os.path.join(out, name)


def pnm(name, v, depth):
    """A PGM or PPM of the samples at 8 or 16 bits (16-bit big-endian)."""
    colour = v.shape[2] == 3
    top = 255 if depth == 8 else 65535
    data = v.astype(np.uint8) if depth == 8 else v.astype('>u2')
    with open(path(name), 'wb') as f:
        f.write(b'%s\n%d %d\n%d\n' % (b'P6' if colour else b'P5', W, H, top))
        f.write(np.ascontiguousarray(data if colour else data[:, :, 0]).tobytes())
    return path(name)


def expect(name, v, depth, bits=None):
    """The page as the library delivers it: blue, green, red; bytes or
    host-order words; `bits` the descriptor's depth of a sample."""
    colour = v.shape[2] == 3
    a = v[:, :, ::-1] if colour else v[:, :, 0]
    data = a.astype(np.uint8) if depth == 8 else a.astype('<u2')
    with open(path(name + '.raw'), 'wb') as f:
        f.write(np.ascontiguousarray(data).tobytes())
    per = (3 if colour else 1) * (1 if depth == 8 else 2)
    bits = bits or depth
    lines.append('%s %d %d %d %d %d %d - 0\n' % (name, W, H, bits * (3 if colour else 1), 2 if colour else 0,
                                                 W * per, H))


def run(cmd):
    return subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def made(name, cmd):
    if run(cmd) and os.path.exists(path(name)):
        return True
    skipped.append('%s: could not make %s' % (version, name))
    return False


def made_all(jobs):
    """Runs the (name, command) jobs at once; the names of the files made."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(8) as pool:
        ok = list(pool.map(lambda job: made(*job), jobs))
    return {job[0] for job, good in zip(jobs, ok) if good}


def ffmpeg_decode(name, channels, depth):
    """ffmpeg's samples of a file, at `depth` bits."""
    fmt = ('rgb24' if channels == 3 else 'gray') if depth == 8 else ('rgb48le' if channels == 3 else 'gray16le')
    raw = subprocess.run(['ffmpeg', '-v', 'quiet', '-i', path(name), '-f', 'rawvideo', '-pix_fmt', fmt, '-'],
                         stdout=subprocess.PIPE).stdout
    if len(raw) != W * H * channels * (1 if depth == 8 else 2):
        return None
    a = np.frombuffer(raw, np.uint8 if depth == 8 else '<u2').astype(np.int64).reshape(H, W, channels)
    return a if depth == 8 else a >> (16 - depth)


def first_line(cmd):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    text = r.stdout.strip().splitlines()
    return text[0] if text else '?'


# Known samples at 8 and 16 bits, grey and colour, and their source files.
grey8, rgb8 = samples(8, 1, 1), samples(8, 3, 2)
grey16, rgb16 = samples(16, 1, 3), samples(16, 3, 4)
src = {('grey', 8): pnm('grey8.pgm', grey8, 8), ('rgb', 8): pnm('rgb8.ppm', rgb8, 8),
       ('grey', 16): pnm('grey16.pgm', grey16, 16), ('rgb', 16): pnm('rgb16.ppm', rgb16, 16)}
known = {('grey', 8): grey8, ('rgb', 8): rgb8, ('grey', 16): grey16, ('rgb', 16): rgb16}

if program == 'gdal':
    version = first_line('gdal_translate --version')
    tiffs = [('strips', 'grey', 8, '-co BLOCKYSIZE=2'),
             ('tiled', 'rgb', 8, '-co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16'),
             ('tiled16', 'grey', 16, '-co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16 -co COMPRESS=DEFLATE'),
             ('deflate_predictor', 'rgb', 16, '-co COMPRESS=DEFLATE -co PREDICTOR=2'),
             ('lzw_predictor', 'grey', 16, '-co COMPRESS=LZW -co PREDICTOR=2'),
             ('lzw_predictor8', 'rgb', 8, '-co COMPRESS=LZW -co PREDICTOR=2 -co BLOCKYSIZE=3'),
             ('bands', 'rgb', 8, '-co INTERLEAVE=BAND'),
             ('bands_predictor', 'rgb', 16, '-co INTERLEAVE=BAND -co COMPRESS=DEFLATE -co PREDICTOR=2'),
             ('packbits', 'rgb', 8, '-co COMPRESS=PACKBITS'),
             ('zstd', 'grey', 16, '-co COMPRESS=ZSTD -co PREDICTOR=2'),
             ('lzma', 'rgb', 8, '-co COMPRESS=LZMA'),
             ('bigtiff', 'grey', 16, '-co BIGTIFF=YES'),
             ('bigtiff_tiled', 'rgb', 8, '-co BIGTIFF=YES -co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16')]
    for name, kind, depth, options in tiffs:
        name = 'gdal_%s.tif' % name
        photometric = '-co PHOTOMETRIC=RGB' if kind == 'rgb' else ''
        if made(name, "gdal_translate -q -of GTiff %s %s '%s' '%s'" % (photometric, options, src[(kind, depth)],
                                                                     path(name))):
            expect(name, known[(kind, depth)], depth)
    # Sample formats without an exact delivery: refused by name.
    grey12 = pnm('grey12.pgm', samples(12, 1, 12), 16)
    for name, options in (('float32', '-ot Float32'), ('int16', '-ot Int16'), ('uint32', '-ot UInt32'),
                          ('complex', '-ot CInt16'), ('nbits12', '-ot UInt16 -co NBITS=12')):
        name = 'gdal_%s.tif' % name
        if made(name, "gdal_translate -q -of GTiff %s '%s' '%s'" % (options, grey12, path(name))):
            lines.append('%s refused\n' % name)
    for name, kind, depth in (('gdal_grey16.png', 'grey', 16), ('gdal_rgb8.png', 'rgb', 8),
                              ('gdal_rgb8.bmp', 'rgb', 8)):
        driver = 'PNG' if name.endswith('.png') else 'BMP'
        if made(name, "gdal_translate -q -of %s '%s' '%s'" % (driver, src[(kind, depth)], path(name))):
            expect(name, known[(kind, depth)], depth)

elif program == 'oiio':
    version = 'oiiotool ' + first_line('oiiotool --version')
    plain = [('oiio_rgb8_tiled.tif', 'rgb', 8, '--tile 16 16'), ('oiio_grey16_zip.tif', 'grey', 16, '--compression zip'),
             ('oiio_rgb16_lzw.tif', 'rgb', 16, '--compression lzw'), ('oiio_rgb16.png', 'rgb', 16, ''),
             ('oiio_grey8.png', 'grey', 8, ''), ('oiio_rgb8.bmp', 'rgb', 8, '')]
    jobs = [(name, "oiiotool '%s' -d uint%d %s -o '%s'" % (src[(kind, depth)], depth, options, path(name)))
            for name, kind, depth, options in plain]
    # DPX at every depth, both byte orders, and the packings: 8-bit rows
    # unpadded, 10-bit filled (method A), 12-bit and 10-bit grey packed
    # (OpenImageIO's defaults), 10-bit filled by method B.
    dpx = []
    for kind, depth, endian, packing in (('rgb', 8, 'little', ''), ('rgb', 10, 'little', ''), ('rgb', 12, 'little', ''),
                                         ('rgb', 16, 'little', ''), ('grey', 8, 'little', ''), ('grey', 10, 'little', ''),
                                         ('grey', 16, 'little', ''), ('rgb', 10, 'big', ''), ('grey', 16, 'big', ''),
                                         ('rgb', 10, 'little', 'Filled, method B')):
        v = samples(depth, 3 if kind == 'rgb' else 1, depth * 10 + len(kind))
        name = 'oiio_%s%d_%s%s.dpx' % (kind, depth, endian, '_methodB' if packing else '')
        source = pnm(name + '.pnm', widen(v, depth) if depth > 8 else v, 16 if depth > 8 else 8)
        attributes = "--attrib oiio:Endian %s" % endian + (" --attrib dpx:Packing '%s'" % packing if packing else '')
        jobs.append((name, "oiiotool '%s' -d uint%d %s -o '%s'" % (source, depth, attributes, path(name))))
        dpx.append((name, kind, depth, v))
    done = made_all(jobs)
    for name, kind, depth, options in plain:
        if name in done:
            # Through floats: where a 16-bit sample moved, ffmpeg's decode says what the file holds.
            back = ffmpeg_decode(name, 3 if kind == 'rgb' else 1, depth) if depth == 16 else None
            expect(name, known[(kind, depth)] if back is None else back, depth)
    for name, kind, depth, v in dpx:
        if name not in done:
            continue
        with open(path(name), 'rb') as f:
            header = f.read(808)
        packing = int.from_bytes(header[804:806], 'big' if header[:4] == b'SDPX' else 'little')
        back = ffmpeg_decode(name, 3 if kind == 'rgb' else 1, depth)
        if back is None and depth in (10, 12) and packing == 0:
            back = v  # ffmpeg reads no packed 10-bit DPX; the writer keeps these samples
        if back is None:
            skipped.append('%s: ffmpeg cannot decode %s' % (first_line('ffmpeg -version'), name))
        else:
            expect(name, back, 8 if depth == 8 else 16, bits=depth)

elif program == 'vips':
    version = first_line('vips --version')
    for name, kind, depth, options in (('vips_rgb8_lzw_predictor.tif', 'rgb', 8, '[compression=lzw,predictor=horizontal]'),
                                       ('vips_grey16_deflate_tiled.tif', 'grey', 16,
                                        '[compression=deflate,predictor=horizontal,tile,tile-width=16,tile-height=16]'),
                                       ('vips_rgb16.tif', 'rgb', 16, ''),
                                       ('vips_rgb16.png', 'rgb', 16, ''), ('vips_grey8.png', 'grey', 8, '')):
        if made(name, "vips copy '%s' '%s%s'" % (src[(kind, depth)], path(name), options)):
            expect(name, known[(kind, depth)], depth)

elif program == 'gm':
    version = first_line('gm version')
    for name, kind, depth, options in (('gm_rgb8_lzw.tif', 'rgb', 8, '-compress LZW'),
                                       ('gm_grey16_zip.tif', 'grey', 16, '-compress Zip'),
                                       ('gm_rgb16.tif', 'rgb', 16, '-compress None'),
                                       ('gm_rgb16.png', 'rgb', 16, ''), ('gm_grey8.png', 'grey', 8, ''),
                                       ('gm_rgb8.bmp', 'rgb', 8, '')):
        if made(name, "gm convert '%s' %s -depth %d '%s'" % (src[(kind, depth)], options, depth, path(name))):
            expect(name, known[(kind, depth)], depth)
    # DPX at every depth in the writer's own packing (method B at 10 and 12
    # bits), and filled by method A and B asked for, grey and colour.
    dpx = [('gm_rgb%d.dpx' % depth, 'rgb', depth, '') for depth in (8, 10, 12, 16)]
    dpx += [('gm_%s%d_method%s.dpx' % (kind, depth, m.upper()), kind, depth, '-define dpx:packing-method=' + m)
            for kind, depth, m in (('rgb', 10, 'a'), ('rgb', 12, 'a'), ('grey', 12, 'a'), ('grey', 12, 'b'))]
    for name, kind, depth, options in dpx:
        channels = 3 if kind == 'rgb' else 1
        v = samples(depth, channels, 300 + depth + channels)
        source = pnm('dpxsource.pnm', widen(v, depth) if depth > 8 else v, 16 if depth > 8 else 8)
        grey = '-colorspace gray' if kind == 'grey' else ''
        if made(name, "gm convert '%s' %s -depth %d %s '%s'" % (source, grey, depth, options, path(name))):
            back = ffmpeg_decode(name, channels, depth)
            if back is None:
                skipped.append('%s: ffmpeg cannot decode %s' % (first_line('ffmpeg -version'), name))
            else:
                expect(name, back, 8 if depth == 8 else 16, bits=depth)

elif program == 'netpbm':
    version = 'netpbm ' + first_line("dpkg-query -W -f='${Version}' netpbm")
    # Colour as colour: by default these writers make a palette of few colours.
    for name, kind, depth, cmd in (('netpbm_rgb8_lzw_predictor.tif', 'rgb', 8, 'pamtotiff -truecolor -lzw -predictor=2'),
                                   ('netpbm_grey16_flate.tif', 'grey', 16, 'pamtotiff -flate'),
                                   ('netpbm_rgb16.tif', 'rgb', 16, 'pamtotiff -truecolor'),
                                   ('netpbm_rgb16.png', 'rgb', 16, 'pnmtopng'), ('netpbm_grey8.png', 'grey', 8, 'pnmtopng'),
                                   ('netpbm_rgb8.bmp', 'rgb', 8, 'ppmtobmp -bpp 24')):
        if made(name, "%s '%s' > '%s'" % (cmd, src[(kind, depth)], path(name))):
            expect(name, known[(kind, depth)], depth)

elif program == 'ffmpeg':
    version = first_line('ffmpeg -version')
    for name, kind, depth, options in (('ffmpeg_rgb8_deflate.tif', 'rgb', 8, '-compression_algo deflate'),
                                       ('ffmpeg_rgb8_lzw.tif', 'rgb', 8, '-compression_algo lzw'),
                                       ('ffmpeg_grey8_packbits.tif', 'grey', 8, '-compression_algo packbits'),
                                       ('ffmpeg_rgb16_deflate.tif', 'rgb', 16, '-compression_algo deflate')):
        fmt = {('rgb', 8): 'rgb24', ('grey', 8): 'gray', ('rgb', 16): 'rgb48le'}[(kind, depth)]
        if made(name, "ffmpeg -v quiet -y -i '%s' -pix_fmt %s %s '%s'" % (src[(kind, depth)], fmt, options,
                                                                         path(name))):
            expect(name, known[(kind, depth)], depth)
    for depth, fmt in ((8, 'rgb24'), (10, 'gbrp10le'), (12, 'gbrp12le'), (16, 'rgb48le')):
        name = 'ffmpeg_rgb%d.dpx' % depth
        v = samples(depth, 3, 400 + depth)
        source = pnm('dpxsource.pnm', v.astype(np.uint8) if depth == 8 else (v << (16 - depth)), 8 if depth == 8 else 16)
        if made(name, "ffmpeg -v quiet -y -i '%s' -pix_fmt %s '%s'" % (source, fmt, path(name))):
            expect(name, v, 8 if depth == 8 else 16, bits=depth)
else:
    sys.exit('unknown program ' + program)

with open(path('manifest.txt'), 'w') as f:
    f.writelines(lines)
with open(path('version.txt'), 'w') as f:
    f.write(version + '\n')
with open(path('skipped.txt'), 'w') as f:
    f.writelines(s + '\n' for s in skipped)
