"""Writes files with other programs (ffmpeg, ImageMagick, PIL) from known
samples, with the pixels the library must deliver for each.

    external.py OUTDIR

Writes the files into OUTDIR and OUTDIR/manifest.txt in the form of
reference.py (name width height bitsPerPixel colorFormat rowBytes rows
palette tolerance), the expected pixels in OUTDIR/<name>.raw. The samples
are chosen so that every writer stores them exactly (ImageMagick scales 16
bits to d bits by 65535 / (2^d - 1), ffmpeg by a shift); JPEG files carry a
tolerance for the decoder's rounding. A writer that is missing adds nothing.
"""

import os
import shutil
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference  # noqa: E402

W, H = 13, 7  # odd sizes: rows that need padding


def samples(depth, channels, seed):
    rng = np.random.default_rng(seed)
    v = rng.integers(0, 1 << depth, (H, W, channels))
    v[0, 0] = (1 << depth) - 1
    v[0, 1] = 0
    return v


def widen(v, depth):
    """16-bit samples that both ImageMagick and ffmpeg reduce to `v` exactly:
    just above v * 65535 / (2^d - 1), so that rounding, truncating and
    shifting all land on v."""
    if depth == 16:
        return v.astype(np.uint16)
    return np.ceil(v * 65535.0 / ((1 << depth) - 1)).astype(np.uint16)


def words(a):
    return np.ascontiguousarray(a.astype("<u2")).tobytes()


def run(cmd):
    return subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def main():
    out = sys.argv[1]
    lines = []

    def add(name, v, depth, tolerance=0):
        """Expects `v` (rows x width x channels, RGB) as the library delivers it."""
        colour = v.shape[2] == 3
        if depth == 8:
            data = (v[:, :, ::-1] if colour else v[:, :, 0]).astype(np.uint8).tobytes()
        else:
            data = words(v[:, :, ::-1] if colour else v[:, :, 0])
        with open(os.path.join(out, name + ".raw"), "wb") as f:
            f.write(data)
        per = (3 if colour else 1) * (1 if depth == 8 else 2)
        lines.append("%s %d %d %d %d %d %d - %d\n" % (name, W, H, depth * (3 if colour else 1), 2 if colour else 0,
                                                     W * per, H, tolerance))

    def source(v, depth):
        """A raw file of 16-bit big-endian samples, and the ImageMagick arguments that read it."""
        raw = os.path.join(out, "source.raw")
        widen(v, depth).astype(">u2").tofile(raw)
        kind = "rgb" if v.shape[2] == 3 else "gray"
        return raw, "-size %dx%d -depth 16 -endian MSB %s:%s" % (W, H, kind, raw)

    have_ffmpeg = shutil.which("ffmpeg") is not None
    have_magick = shutil.which("convert") is not None

    # DPX: colour and grey at 8, 10, 12 and 16 bits.
    for depth in (8, 10, 12, 16):
        for channels in (3, 1):
            v = samples(depth, channels, depth * 10 + channels)
            raw, magick_input = source(v, depth)
            kind = "rgb" if channels == 3 else "grey"
            if have_magick:
                name = "magick_%s%d.dpx" % (kind, depth)
                path = os.path.join(out, name)
                if run("convert %s -depth %d '%s'" % (magick_input, depth, path)):
                    if channels == 3 and depth == 8:
                        add(name, v, depth)  # stored as given
                    elif channels == 3 and have_ffmpeg:
                        # ImageMagick's own decode of colour DPX converts by
                        # the transfer characteristic, and it rounds where it
                        # stores: ffmpeg's decode is what the file holds.
                        dec = subprocess.run(["ffmpeg", "-v", "quiet", "-i", path, "-f", "rawvideo", "-pix_fmt",
                                              "rgb48le", "-"], stdout=subprocess.PIPE, check=True).stdout
                        back = np.frombuffer(dec, dtype="<u2").astype(np.int64) >> (16 - depth)
                        add(name, back.reshape(H, W, 3), depth)
                    elif channels == 1:
                        # Grey passes through ImageMagick's intensity, which
                        # rounds: its own decode at the file's depth is what
                        # the file holds.
                        back = reference.magick(path, "gray", 16).astype(np.int64)
                        back = np.round(back * ((1 << depth) - 1) / 65535.0).astype(np.int64)
                        add(name, back.reshape(H, W, 1), depth)
            if have_ffmpeg:
                fmt = {(8, 3): "rgb24", (10, 3): "gbrp10le", (12, 3): "gbrp12le", (16, 3): "rgb48be",
                       (8, 1): "gray", (16, 1): "gray16le"}.get((depth, channels))
                if fmt:
                    name = "ffmpeg_%s%d.dpx" % (kind, depth)
                    inp = "rgb48be" if channels == 3 else "gray16be"
                    if depth == 8:  # straight from 8-bit samples: no scaling at all
                        raw = os.path.join(out, "source8.raw")
                        v.astype(np.uint8).tofile(raw)
                        inp = fmt
                    if run("ffmpeg -v quiet -y -f rawvideo -pix_fmt %s -s %dx%d -i '%s' -pix_fmt %s '%s'" %
                           (inp, W, H, raw, fmt, os.path.join(out, name))):
                        add(name, v, depth)

    # PNG: 16-bit grey and colour from ffmpeg and ImageMagick, 8 and 16 bits from PIL.
    for channels in (3, 1):
        v = samples(16, channels, 160 + channels)
        raw, magick_input = source(v, 16)
        kind = "rgb" if channels == 3 else "grey"
        if have_magick and run("convert %s '%s'" % (magick_input, os.path.join(out, "magick_%s16.png" % kind))):
            add("magick_%s16.png" % kind, v, 16)
        if have_ffmpeg:
            fmt = "rgb48be" if channels == 3 else "gray16be"
            if run("ffmpeg -v quiet -y -f rawvideo -pix_fmt %s -s %dx%d -i '%s' '%s'" %
                   (fmt, W, H, raw, os.path.join(out, "ffmpeg_%s16.png" % kind))):
                add("ffmpeg_%s16.png" % kind, v, 16)
    from PIL import Image
    v = samples(8, 3, 83)
    Image.fromarray(v.astype(np.uint8), "RGB").save(os.path.join(out, "pil_rgb8.png"))
    add("pil_rgb8.png", v, 8)
    v = samples(16, 1, 161)
    Image.fromarray(v[:, :, 0].astype(np.uint16), "I;16").save(os.path.join(out, "pil_grey16.png"))
    add("pil_grey16.png", v, 16)

    # JPEG: CMYK, plain and Adobe-inverted, from ImageMagick; decoded back to
    # RGB by ImageMagick, within the rounding of the colour conversion.
    if have_magick:
        v = samples(8, 3, 200)
        raw = os.path.join(out, "source8.raw")
        v.astype(np.uint8).tofile(raw)
        magick_input = "-size %dx%d -depth 8 rgb:%s" % (W, H, raw)
        for name, extra in (("magick_cmyk.jpg", ""), ("magick_cmyk_q100.jpg", "-quality 100")):
            path = os.path.join(out, name)
            if run("convert %s -colorspace CMYK %s '%s'" % (magick_input, extra, path)):
                back = reference.magick(path, "rgb", 8).reshape(H, W, 3)
                add(name, back.astype(np.int64), 8, tolerance=3)

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
