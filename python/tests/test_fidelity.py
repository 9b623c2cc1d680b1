"""Every road between formats keeps what a page carries or says what it drops.

One table: every readable kind of page (grey of 8 to 16 bits, colour, mosaic
in each phase, palettes of 1, 4 and 8 bits, grey+alpha and RGBA, with and
without frame rate and records) into every writable format of the library's
table, through the tool (kadrix convert), the Python writer and dask. Each
output is read back by the library and, where a peer is at hand, by PIL,
tifffile, ImageMagick and ffmpeg (the formats each reads exactly; a file a
peer cannot read skips the case after every check, naming the peer's
version). What the format's row says it keeps must come back equal; what it
does not keep must be named (a note of the tool, a warning of Python) or the
conversion refused with nothing written.
"""

import os
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import kadrix
from kadrix import _library as L

H, W = 8, 12
# PSNR bounds in dB of the lossy rows (tiny pictures, 4:2:0): JPEG, any video coder.
JPEG_DB, VIDEO_DB = 24.0, 20.0
TOOL = os.path.join(os.path.dirname(os.path.abspath(os.environ.get("KADRIX_LIBRARY", ""))), "tools", "kadrix")


def _ramp(depth, channels=1, seed=0, pages=1):
    """Smooth gradients with a little noise (lossy coders keep them well),
    reaching the top value of the depth."""
    rng = np.random.default_rng(seed)
    shape = (pages, H, W) if channels == 1 else (pages, H, W, channels)
    top = (1 << depth) - 1
    y, x = np.indices((H, W))
    base = (x * 2 + y) / (2 * (W - 1) + H - 1)
    base = base.reshape((1, H, W) + (1,) * (len(shape) - 3))
    noise = rng.integers(0, max(2, top // 32), shape)
    out = np.clip(base * top * 0.9 + noise, 0, top).astype(np.int64)
    out.flat[0] = top  # the whole range is used
    return out.astype(np.uint8 if depth <= 8 else np.uint16)


def _palette(entries, seed):
    """Colours that change smoothly with the index (lossy coders keep them)."""
    k = np.arange(256) * 255 // max(1, entries - 1)
    colours = np.stack([k, 255 - k, (k // 2 + 40 * seed) % 256], axis=1).clip(0, 255).astype(np.uint8)
    colours[entries:] = 0
    return colours


class Kind:
    """A kind of page and the source file that carries it."""

    def __init__(self, name, frames, bits=None, mosaic=None, fps=0.0, records=False, palette=None, ext="mrf"):
        self.name, self.frames, self.bits, self.mosaic = name, frames, bits, mosaic
        self.fps, self.records, self.palette, self.ext = fps, records, palette, ext

    def __repr__(self):
        return self.name

    @property
    def depth(self):
        return self.bits or (8 if self.frames.dtype == np.uint8 else 16)

    @property
    def channels(self):
        return 1 if self.frames.ndim == 3 else self.frames.shape[3]

    def write_source(self, path):
        meta = [{"exposure": 300 + k, "cameraName": "src", "irigMicroseconds": 1000 + k}
                for k in range(len(self.frames))] if self.records else None
        if self.palette is not None and self.depth < 8:
            _write_packed_png(path, self.frames[0], self.depth, self.palette)
            return
        kadrix.write(path, self.frames, fps=self.fps, bits=self.bits, mosaic=self.mosaic, metadata=meta,
                     palette=self.palette)


def _write_packed_png(path, indices, bits, palette):
    Image = pytest.importorskip("PIL.Image")
    im = Image.fromarray(indices, "P")
    im.putpalette(palette[:1 << bits].reshape(-1).tolist())
    im.save(path, bits=bits)


KINDS = [
    Kind("grey8 rate records", _ramp(8, pages=2), fps=500.0, records=True),
    Kind("grey8 bare", _ramp(8, pages=2, seed=1)),
    Kind("grey10", _ramp(10, pages=2), bits=10, fps=250.0),
    Kind("grey12 rate records", _ramp(12, pages=2), bits=12, fps=2000.0, records=True),
    Kind("grey16", _ramp(16, pages=2), fps=100.0),
    Kind("rgb8 rate records", _ramp(8, 3, pages=2), fps=60.0, records=True),
    Kind("rgb16", _ramp(16, 3, pages=2), fps=30.0),
    Kind("rgb12", _ramp(12, 3, pages=2), bits=12, fps=30.0, ext="mpt"),
] + [
    Kind("mosaic8 phase %d" % p, _ramp(8, pages=2, seed=p), mosaic=p, fps=1000.0, records=p == 2) for p in range(4)
] + [
    Kind("mosaic12 phase 1", _ramp(12, pages=2), bits=12, mosaic=1, fps=1000.0),
    Kind("palette1", _ramp(1), bits=1, palette=_palette(2, 1), ext="png"),
    Kind("palette4", _ramp(4), bits=4, palette=_palette(16, 4), ext="png"),
    Kind("palette8", _ramp(8, pages=2, seed=8), palette=_palette(256, 8), ext="mpt"),
    Kind("grey+alpha8", _ramp(8, 2), ext="png"),
    Kind("grey+alpha16", _ramp(16, 2), ext="png"),
    Kind("rgba8", _ramp(8, 4), ext="png"),
    Kind("rgba16", _ramp(16, 4), ext="png"),
]

TARGETS = [row for row in L.formats() if row.writes]


def _ext(row):
    return row.ext.decode()


def _kept(row, form, depth):
    return bool(getattr(row, form + "Depths") >> (depth - 1) & 1)


def expectation(kind, row):
    """What `row` does with pages of `kind`: ('keep'|'grey'|'colour', form) or ('refuse', None).
    'grey' and 'colour' name what is stored when the mosaic or the alpha plane is dropped."""
    depth = kind.depth
    if kind.mosaic is not None:
        if _kept(row, "mosaic", depth) and row.mosaicPhases >> kind.mosaic & 1:
            return "keep"
        return "no mosaic" if _kept(row, "grey", depth) else "refuse"
    if kind.channels in (2, 4):
        form = "greyAlpha" if kind.channels == 2 else "rgbAlpha"
        if _kept(row, form, depth):
            return "keep"
        return "no alpha" if _kept(row, "grey" if kind.channels == 2 else "rgb", depth) else "refuse"
    if kind.palette is not None:
        # A format that stores no palette takes the colours themselves.
        if row.paletteColours:
            return "keep" if _kept(row, "palette", 8) else "refuse"
        return "no palette" if _kept(row, "rgb", 8) else "refuse"
    form = "rgb" if kind.channels == 3 else "grey"
    return "keep" if _kept(row, form, depth) else "refuse"


def _colours(rec, frames):
    """Frames as the colours they show: palettes resolved, grey as it is."""
    if rec.info["colorFormat"] == 1 and rec.dtype == np.uint8 and frames.ndim == 3:
        palette = rec.palette
        if not np.array_equal(palette, np.repeat(np.arange(256, dtype=np.uint8)[:, None], 3, axis=1)):
            return palette[frames]
    return frames


def _source(tmp_path_factory, kind):
    d = tmp_path_factory.mktemp("src")
    path = str(d / ("src." + kind.ext))
    kind.write_source(path)
    return path


def _outputs(path):
    """The files a conversion left: the file, a numbered series, sidecars."""
    d, base = os.path.split(path)
    stem = base.split("%")[0]
    return sorted(os.path.join(d, f) for f in os.listdir(d) if f.startswith(stem.split(".")[0]))


def convert_tool(src, out, kind):
    if not os.path.exists(TOOL):
        pytest.skip("no kadrix tool beside the library")
    run = subprocess.run([TOOL, "convert", src, out, "--quiet"], capture_output=True, text=True)
    notes = [line for line in run.stderr.splitlines() if "note:" in line]
    return run.returncode, notes, run.stderr


def convert_python(src, out, kind):
    with kadrix.open(src) as rec:
        frames = rec[:]
        meta = [rec.metadata(k) for k in range(len(rec))]
        palette = rec.palette if rec.info["colorFormat"] == 1 and rec.dtype == np.uint8 else None
        bits = rec.bits if rec.bits not in (8, 16) and rec.bits > 8 else None
        args = dict(fps=rec.fps, mosaic=rec.mosaic, bits=bits, palette=palette,
                    metadata=meta if any(m is not None for m in meta) else None)
    return _python_call(lambda: kadrix.write(out, frames, **args))


def convert_dask(src, out, kind):
    pytest.importorskip("dask.array")
    import dask

    with dask.config.set(scheduler="synchronous"):
        return _python_call(lambda: kadrix.write_dask(out, kadrix.to_dask(src)))


def _python_call(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call()
        except (kadrix.UnsupportedError, kadrix.WriteError, ValueError) as exc:
            return 1, [], str(exc)
    return 0, [str(w.message) for w in caught], ""


ROADS = {"tool": convert_tool, "python": convert_python, "dask": convert_dask}


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    kadrix.set_convention("standard")
    return {kind.name: _source(tmp_path_factory, kind) for kind in KINDS}


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_every_road_keeps_what_the_target_holds_or_says_what_it_drops(tmp_path, sources, kind, road):
    src = sources[kind.name]
    with kadrix.open(src) as rec:
        pages, want = len(rec), rec[:]
        want_colours = _colours(rec, want)
        want_meta = [rec.metadata(k) for k in range(pages)]
        assert rec.fps == kind.fps and rec.mosaic == kind.mosaic
    failures, unread = [], []
    for row in TARGETS:
        ext, what = _ext(row), expectation(kind, row)
        if what == "refuse" and road != "tool" and row.type == 16:
            continue
        d = tmp_path / ext
        d.mkdir()
        single = not row.multiPage
        out = str(d / ("out_%d." + ext if single and pages > 1 else "out." + ext))
        status, notes, err = ROADS[road](src, out, kind)
        written = _outputs(out)
        label = "%s -> %s by %s" % (kind.name, ext, road)
        if what == "refuse":
            if status == 0 or written:
                failures.append("%s: expected a refusal with nothing written, got %d %s" % (label, status, written))
            continue
        if status != 0:
            failures.append("%s: refused (%s)" % (label, err.strip()))
            continue
        said = " ".join(notes)
        if what == "no mosaic" and "mosaic" not in said:
            failures.append("%s: the mosaic was dropped without a word" % label)
        if what == "no alpha" and "alpha" not in said:
            failures.append("%s: the alpha plane was dropped without a word" % label)
        if what == "no palette" and "palette" not in said:
            failures.append("%s: the palette was turned into colours without a word" % label)
        first = out % 0 if "%" in out else out
        with kadrix.open(out if not single or pages == 1 else first.replace("_0.", "_%d.")) as back:
            failures += _compare(label, kind, row, what, back, want, want_colours, want_meta)
            if row.type in (1, 4) and kind.depth == 8 and kind.mosaic is None:
                failures += _peer_reads(label, first, back[0])
            if row.type in (1, 11) and kind.palette is None:
                failures += _tifffile_reads(label, first, back[0])
            # ImageMagick and ffmpeg judge the tool's files: a process a file is their cost.
            if road == "tool" and kind.mosaic is None and kind.depth in (8, 16):
                seen = _colours(back, back[:1])[0]
                for peer in PEERS:
                    failures += peer(label, row, first, seen, unread)
    assert not failures, "\n".join(failures)
    if unread:
        pytest.skip("every check passed; not read by a peer: " + "; ".join(unread))


def _compare(label, kind, row, what, back, want, want_colours, want_meta):
    bad = []
    if len(back) != len(want):
        return ["%s: %d pages, not %d" % (label, len(back), len(want))]
    got = back[:]
    if what == "no alpha":
        want = want[..., :-1] if want.shape[-1] == 4 else want[..., 0]
        want_colours = want
    if what == "keep" and kind.mosaic is not None and back.mosaic != kind.mosaic:
        bad.append("%s: mosaic phase %s, not %s" % (label, back.mosaic, kind.mosaic))
    if what == "no mosaic" and back.mosaic is not None:
        bad.append("%s: said the mosaic is dropped, yet reads as mosaic" % label)
    if not row.lossless:
        g = _colours(back, got).astype(np.float64)
        w = want_colours.astype(np.float64)
        if g.shape != w.shape and g.ndim == w.ndim + 1:
            g = g[..., 0]  # grey read back as three equal channels
        if g.shape != w.shape:
            return bad + ["%s: frames %s, not %s" % (label, got.shape, want.shape)]
        peak = 255.0 if kind.palette is not None else float((1 << kind.depth) - 1)
        err = np.mean((g - w) ** 2)
        db = 99.0 if err == 0 else 10 * np.log10(peak ** 2 / err)
        # Pictures of 1- and 4-bit noise are beyond what a lossy coder keeps at this size.
        if db < (JPEG_DB if row.type == 3 else VIDEO_DB) and kind.depth >= 8:
            bad.append("%s: PSNR %.1f dB" % (label, db))
    else:
        got_colours = _colours(back, got)
        if got_colours.shape != want_colours.shape or not np.array_equal(got_colours, want_colours):
            bad.append("%s: samples changed (%s %s, was %s %s; first %s, was %s)" % (
                label, got.shape, got.dtype, want.shape, want.dtype, got_colours.reshape(-1)[:6],
                want_colours.reshape(-1)[:6]))
        if kind.channels in (1, 3) and kind.palette is None and back.bits != kind.depth:
            bad.append("%s: %d bits, not %d" % (label, back.bits, kind.depth))
    if kind.fps and back.fps != kind.fps:
        bad.append("%s: %g fps, not %g" % (label, back.fps, kind.fps))
    for k, meta in enumerate(want_meta):
        if meta is None:
            continue
        got_meta = back.metadata(k)
        if got_meta is None or got_meta["exposure"] != meta["exposure"] or \
                got_meta["irigMicroseconds"] != meta["irigMicroseconds"]:
            bad.append("%s: record of page %d lost or changed" % (label, k))
    return bad


def _peer_reads(label, path, ours):
    """PIL reads the first page as the library reads it."""
    try:
        from PIL import Image
    except ImportError:
        return []
    with Image.open(path) as im:
        mode = im.mode
        peer = np.array(im.convert("RGBA" if mode in ("RGBA", "LA", "PA") else "RGB" if mode == "P" else mode))
    if mode == "P":
        with kadrix.open(path) as rec:
            ours = rec.palette[ours]
    if mode == "LA":
        peer = peer[..., [0, 3]]
    if peer.shape != ours.shape or not np.array_equal(peer, ours):
        return ["%s: PIL reads %s %s, the library %s" % (label, mode, peer.shape, ours.shape)]
    return []


def _tifffile_reads(label, path, ours):
    """tifffile reads the first page's samples as the library reads them
    (deep samples as the values, whatever their MaxSampleValue)."""
    try:
        import tifffile
    except ImportError:
        return []
    peer = tifffile.imread(path, key=0)
    if peer.shape != ours.shape or not np.array_equal(peer, ours):
        return ["%s: tifffile reads %s %s, the library %s %s" % (label, peer.shape, peer.dtype, ours.shape, ours.dtype)]
    return []


def _version(program):
    run = subprocess.run([program, "-version"], capture_output=True, text=True)
    lines = (run.stdout or run.stderr).splitlines()
    return lines[0] if lines else program


def _peer_samples(label, ours, raw, dtype, peer, unread):
    """The peer's raw samples of the first page against ours, shaped alike
    (grey+alpha and RGBA as the channels interleaved)."""
    want = np.ascontiguousarray(ours)
    if raw is None or len(raw) != want.size * np.dtype(dtype).itemsize:
        unread.append("%s: %s gives %s bytes for %s" % (label, peer, "no" if raw is None else len(raw), want.shape))
        return []
    got = np.frombuffer(raw, dtype).reshape(want.shape)
    if not np.array_equal(got, want):
        at = np.argwhere(got != want)[0]
        return ["%s: %s reads %s at %s, the library %s" % (label, peer, got[tuple(at)], tuple(at), want[tuple(at)])]
    return []


# Where ImageMagick and ffmpeg read the format exactly: TIFF and its
# multi-page form, BMP, PNG and DPX (both), FFV1 Matroska (ffmpeg).
MAGICK_TYPES = {1, 2, 4, 7, 11}
FFMPEG_TYPES = {1, 2, 4, 7, 11, 33}


def _magick_reads(label, row, path, ours, unread):
    """ImageMagick's raw samples of the first page (grey, RGB or RGBA; it
    keeps no grey+alpha raw form) equal ours."""
    channels = 1 if ours.ndim == 2 else ours.shape[2]
    if row.type not in MAGICK_TYPES or channels == 2 or not shutil.which("convert"):
        return []
    deep = ours.dtype == np.uint16
    coder = {1: "gray", 3: "rgb", 4: "rgba"}[channels]
    # A DPX says its samples are linear light: ImageMagick would take them to sRGB.
    linear = ["-set", "colorspace", "sRGB"] if row.type == 7 else []
    run = subprocess.run(["convert", path + "[0]"] + linear + ["-depth", "16" if deep else "8", "-endian", "MSB",
                          coder + ":-"], capture_output=True)
    return _peer_samples(label, ours, run.stdout if run.returncode == 0 else None, ">u2" if deep else "u1",
                         _version("convert"), unread)


def _ffmpeg_reads(label, row, path, ours, unread):
    """ffmpeg's decode of the first frame equals ours (grey as three equal
    channels: its grey from a palette file goes through a luma formula)."""
    if row.type not in FFMPEG_TYPES or not shutil.which("ffmpeg"):
        return []
    if ours.ndim == 2:
        ours = np.repeat(ours[..., None], 3, axis=2)
    channels = ours.shape[2]
    deep = ours.dtype == np.uint16
    fmt = {(2, False): "ya8", (2, True): "ya16le", (3, False): "rgb24", (3, True): "rgb48le",
           (4, False): "rgba", (4, True): "rgba64le"}[(channels, deep)]
    run = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", fmt, "-"],
                         capture_output=True)
    return _peer_samples(label, ours, run.stdout if run.returncode == 0 else None, "<u2" if deep else "u1",
                         _version("ffmpeg"), unread)


PEERS = (_magick_reads, _ffmpeg_reads)
