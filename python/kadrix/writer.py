"""Writing recordings frame by frame, in constant memory.

    with kadrix.Writer("run.mrf", fps=1000) as w:
        for frame in camera:
            w.append(frame, metadata={"exposure": 500})

Each frame appended is in the file system's hands when append returns: a
process that dies keeps every frame appended before. Leaving the block by an
exception or Ctrl-C closes the recording properly (its page count or index
right) and keeps it; a failed write (a full disk) raises WriteError with the
system's errno and message, and keeps the frames written before it as a
properly closed recording (the exception says which). Frames the format
cannot hold (a depth or colour form its writer does not keep) are refused
before anything is written, as the kadrix tool refuses them.
"""

import ctypes
import os
import re
import sys
import warnings

import numpy as np

from . import _library as L
from .metadata import dict_to_record

_MPT = 11
_PAGES_UNKNOWN = 2 ** 31 - 1

_NUMBERED = re.compile(r"%(0?)(\d*)d")


def set_sync_interval(pages):
    """Power-loss durability, off (0) by default: with N > 0 every writer of
    the process asks the storage device to keep its file after every N
    frames and at the close (fdatasync), so that a power loss costs at most
    the frames since. Slower; process-wide."""
    L.check(L.SetGFileSyncInterval(int(pages)), "sync interval %r" % (pages,))


def set_png_compression(compress_level):
    """The zlib level of every PNG this process writes, 0 (fastest, largest)
    to 9 (smallest); None restores the default, 6, about the speed and size
    of PIL's PNG writer. The pixels are the same at every level."""
    level = -1 if compress_level is None else int(compress_level)
    L.check(L.SetGFilePngCompression(level), "PNG compression level %r (0 to 9)" % (compress_level,))


_DURABILITIES = {"every_page": 0, "compact": 1, None: -1}


def set_video_durability(mode):
    """How H.264 MP4, MOV and M4V files are written, for the whole process.
    "every_page" (the default; None restores it): every frame is in the file
    when its write returns, so a killed writer keeps all it wrote, at up to
    about twice the size on grainy footage. "compact": the encoder's own
    tuning, about the size ffmpeg makes, but a killed writer keeps only the
    frames up to its last whole fragment (a key-frame interval, 250 frames by
    default, and more are lost). Finished files are regular either way."""
    if mode not in _DURABILITIES:
        raise ValueError("video durability must be 'every_page', 'compact' or None, not %r" % (mode,))
    L.check(L.SetGFileVideoDurability(_DURABILITIES[mode]), "video durability %r" % (mode,))


_AVI_CODECS = {"mjpeg": 1, "ffv1": 2}


def video_settings():
    """How video files (MP4, MOV, M4V, MKV, AVI) are written now, as a dictionary."""
    v = L.VideoSettings()
    v.size = ctypes.sizeof(v)
    L.check(L.GetGVideoSettings(ctypes.byref(v)), "video settings")
    codec = {c: n for n, c in _AVI_CODECS.items()}.get(v.aviCodec, "mjpeg")
    return {"playback_rate": v.playbackRate, "crf": v.crf, "preset": v.preset.decode(), "chroma": v.chroma,
            "bits": v.bitDepth, "avi_codec": codec, "threads": v.threads}


def set_video_settings(playback_rate=None, crf=None, preset=None, chroma=None, bits=None, avi_codec=None,
                       threads=None):
    """Sets how video files are written from now on, for the whole process;
    what is not given stays. playback_rate: frames per second the file plays
    at (0: the recorded rate up to 120, faster recordings at 30); crf 0 to 51
    and preset ("ultrafast" ... "veryslow") for H.264, chroma 420 or 444,
    bits 8 or 10; avi_codec "mjpeg" or "ffv1"; threads (0: all processors).
    The recorded rate of the frames stays in the file beside the playback rate."""
    if not L.IsGVideoAvailable():
        raise L.UnsupportedError("video: this build of the library has no FFmpeg libraries")
    v = L.VideoSettings()
    v.size = ctypes.sizeof(v)
    L.check(L.GetGVideoSettings(ctypes.byref(v)), "video settings")
    if playback_rate is not None:
        v.playbackRate = float(playback_rate)
    if crf is not None:
        v.crf = int(crf)
    if preset is not None:
        v.preset = str(preset).encode()[:15]
    if chroma is not None:
        v.chroma = int(chroma)
    if bits is not None:
        v.bitDepth = int(bits)
    if avi_codec is not None:
        if avi_codec not in _AVI_CODECS:
            raise ValueError("avi_codec must be 'mjpeg' or 'ffv1', not %r" % (avi_codec,))
        v.aviCodec = _AVI_CODECS[avi_codec]
    if threads is not None:
        v.threads = int(threads)
    L.check(L.SetGVideoSettings(ctypes.byref(v)), "video settings %r" % (
        dict(playback_rate=playback_rate, crf=crf, preset=preset, chroma=chroma, bits=bits, threads=threads),))


def numbered_name(path):
    """The file name of frame n for a name with one %d conversion, or None."""
    text = os.fspath(path)
    found = [m for m in _NUMBERED.finditer(text.replace("%%", "\0\0"))]
    if len(found) != 1:
        return None
    m = found[0]
    head, tail = text[:m.start()].replace("%%", "%"), text[m.end():].replace("%%", "%")
    pad, width = m.group(1), int(m.group(2) or 0)

    def name(n):
        digits = str(n).rjust(width, "0" if pad else " ")
        return head + digits + tail
    return name


def replace_series_beyond(path, count):
    """After a numbered series of `count` files is written under `path`, the
    files of an earlier series under that name that go on from number
    `count` without a gap would read back as part of it: they are removed
    (with their companions), and a warning names them."""
    name = numbered_name(path)
    removed = []
    while name is not None and os.path.lexists(name(count + len(removed))):
        old = name(count + len(removed))
        for file in L.companions(old) + [old]:
            try:
                os.unlink(file)
            except FileNotFoundError:
                pass
        removed.append(old)
    if removed:
        shown = removed[0] if len(removed) == 1 else "%s to %s (%d files)" % (removed[0], removed[-1], len(removed))
        warnings.warn("%s: removed %s, left by an earlier series under this name" % (os.fspath(path), shown),
                      stacklevel=_caller_level())


def _caller_level():
    """The stack level of the first caller outside this package, for a warning."""
    frame, level = sys._getframe(1), 1
    while frame is not None and frame.f_globals.get("__name__", "").startswith(__package__ + "."):
        frame, level = frame.f_back, level + 1
    return level


# What each shape of frame is: (h, w) grey, (h, w, 2) grey and alpha,
# (h, w, 3) colour, (h, w, 4) colour and alpha; with a mosaic phase, (h, w)
# raw colour-mosaic samples.
_FORMS = {1: "grey", 2: "grey+alpha", 3: "rgb", 4: "rgba"}


def describe(frame, bits, mosaic=None):
    """The descriptor of a (h, w), (h, w, 2), (h, w, 3) or (h, w, 4) uint8 or
    uint16 frame; `bits` the significant bits of each sample (8 or 16 by
    the dtype when None), `mosaic` the phase (0..3) of raw colour-mosaic
    samples in a (h, w) frame."""
    channels = 1 if frame.ndim == 2 else frame.shape[2] if frame.ndim == 3 else 0
    if channels not in _FORMS:
        raise ValueError("frames are (h, w), (h, w, 2), (h, w, 3) or (h, w, 4) arrays, not %s" % (frame.shape,))
    if frame.dtype == np.uint8:
        depth = 8
    elif frame.dtype == np.uint16:
        depth = 16
    else:
        raise ValueError("frames are uint8 or uint16, not %s" % frame.dtype)
    sample = int(bits) if bits else depth
    if bits and not (depth == 8 and sample <= 8 or depth == 16 and 8 < sample <= 16):
        raise ValueError("bits=%d does not fit %s samples" % (sample, frame.dtype))
    info = L.GFileInfo()
    info.size = 48
    info.height, info.width = frame.shape[0], frame.shape[1]
    if mosaic is not None:
        if channels != 1 or int(mosaic) not in range(4):
            raise ValueError("a mosaic frame is (h, w) with a phase 0 to 3, not %s phase %r" % (frame.shape, mosaic))
        info.bayer, info.bayerPattern = 1, int(mosaic)
        info.bitsPerPixel, info.colorFormat = 3 * sample, 2
    elif channels == 1:
        info.bitsPerPixel, info.colorFormat = sample, 1 if depth == 8 else 0
    elif channels == 2:
        info.bitsPerPixel, info.colorFormat = sample, 3
    elif channels == 3:
        info.bitsPerPixel, info.colorFormat = 3 * sample, 2
    else:
        info.bitsPerPixel, info.colorFormat = 3 * sample if depth == 16 else 32, 4
    return info


def _form_and_depth(info):
    """The colour form of a descriptor (its field of the table of formats)
    and its bits per sample."""
    bpp = info.bitsPerPixel
    if info.bayer:
        return "mosaic", bpp // 3
    return {0: ("grey", bpp), 1: ("palette", bpp), 2: ("rgb", bpp // 3), 3: ("greyAlpha", bpp),
            4: ("rgbAlpha", 8 if bpp == 32 else bpp // 3)}[info.colorFormat]


def _planes(frame):
    """Alpha frames as the library takes them: the colour (or grey) plane,
    then the alpha plane."""
    if frame.ndim == 3 and frame.shape[2] in (2, 4):
        return np.ascontiguousarray(np.concatenate([frame[..., :-1].reshape(-1), frame[..., -1].reshape(-1)]))
    return frame


def kept_items(path_type, info, fps, with_records, palette=None):
    """What a file of `path_type` keeps of frames like `info`: the
    descriptor to write them with, the sentences of what it drops and, for
    palette frames of a format that stores no palette, the table that turns
    indices into what is stored (None otherwise); raises UnsupportedError
    for frames it cannot hold at all (nothing is written)."""
    row = L.format_of(path_type)
    name = row.ext.decode().upper() if row is not None else "this format"
    if row is None or not row.writes:
        raise L.UnsupportedError(-10, "%s files cannot be written" % name)
    drops = []
    info = L.GFileInfo.from_buffer_copy(info)
    form, depth = _form_and_depth(info)
    if palette is not None and form == "palette" and depth == 8 and not row.paletteColours:
        # Indices without their colours would be other pictures: the colours
        # themselves, as grey values when every entry is grey.
        grey = bool(np.all(palette[:, 0] == palette[:, 1]) and np.all(palette[:, 1] == palette[:, 2]))
        if grey and np.array_equal(palette[:, 0], np.arange(256)):
            return info, drops, None  # the grey ramp: the indices are the values
        info.colorFormat, info.bitsPerPixel = (0, 8) if grey else (2, 24)
        kept = row.greyDepths & 128 if grey else row.rgbDepths & 128
        if not kept:
            raise L.UnsupportedError(-2, "%s keeps no palette, nor %s frames that would show the same colours"
                                     % (name, "8-bit grey" if grey else "24-bit colour"))
        drops.append("%s keeps no palette: the frames are stored as %s" % (
            name, "the 8-bit grey values of their palette" if grey else "24-bit colour"))
        # The library takes blue, green, red.
        return info, drops, palette[:, 0].copy() if grey else np.ascontiguousarray(palette[:, ::-1])
    if form == "mosaic" and not row.mosaicDepths and row.greyDepths >> (depth - 1) & 1:
        drops.append("%s keeps no mosaic: the frames are stored as grey samples" % name)
        info.bayer = info.bayerPattern = 0
        info.bitsPerPixel, info.colorFormat = depth, 1 if depth == 8 else 0
        form = "grey"
    elif form == "mosaic" and not row.mosaicPhases >> info.bayerPattern & 1:
        raise L.UnsupportedError(-2, "%s does not keep mosaic phase %d" % (name, info.bayerPattern))
    if form in ("greyAlpha", "rgbAlpha") and not getattr(row, form + "Depths") >> (depth - 1) & 1:
        base = "grey" if form == "greyAlpha" else "rgb"
        if getattr(row, base + "Depths") >> (depth - 1) & 1:
            drops.append("%s keeps no alpha: the frames are stored without their alpha plane" % name)
            info.colorFormat = 1 if base == "grey" and depth == 8 else 0 if base == "grey" else 2
            info.bitsPerPixel = depth if base == "grey" else 3 * depth
            form = base
    if not getattr(row, form + "Depths") >> (depth - 1) & 1:
        raise L.UnsupportedError(-2, "%s does not hold %d-bit %s frames" % (name, depth, _FORM_NAMES[form]))
    if fps and not row.headerKeepsRate and row.records == 0:
        drops.append("%s keeps no frame rate: %g fps is not stored" % (name, fps))
    if with_records and row.records == 0:
        drops.append("%s keeps no per-frame records: the metadata is not stored" % name)
    return info, drops, None


_FORM_NAMES = {"grey": "grey", "palette": "grey", "rgb": "colour", "greyAlpha": "grey+alpha",
               "rgbAlpha": "colour+alpha", "mosaic": "colour-mosaic"}


def _grey_palette():
    palette = L.Palette()
    for i in range(256):
        palette[i][0] = palette[i][1] = palette[i][2] = i
        palette[i][3] = 1
    return palette


def _palette_of(colours):
    """A library palette from up to 256 red, green, blue rows."""
    colours = np.asarray(colours, dtype=np.uint8).reshape(-1, 3)[:256]
    palette = _grey_palette()
    for i, (r, g, b) in enumerate(colours):
        palette[i][0], palette[i][1], palette[i][2] = int(b), int(g), int(r)
    return palette


def _write_error(path, page, rc):
    """WriteError (or the code's own class) with what the system said."""
    err = ctypes.get_errno()
    exc = L.error(rc, "%s: writing page %d" % (path, page))
    exc.errno = err or None
    exc.strerror = os.strerror(err) if err else None
    if err:
        exc.message = "%s: %s" % (exc.message, exc.strerror)
        exc.args = (exc.message,)
    return exc


class _Pages:
    """How the frames of one recording become the pages its writer stores:
    the descriptor, the samples in the library's order and layout, and the
    record. Settled by the first frame's shape; plain data, so that dask
    tasks make (and encode) the pages with a copy of it."""

    def __init__(self, path, type_code, fps, bgr, bits, mosaic, colours):
        self.path, self.type, self.fps = path, type_code, fps
        self._bgr, self._bits, self.mosaic, self._colours = bgr, bits, mosaic, colours
        self._camera_order = L.records_in_frame(type_code)
        row = L.format_of(type_code)
        # A rate the header does not keep goes into a record of the frame.
        self._rate_in_record = bool(fps > 0 and row is not None and not row.headerKeepsRate and row.records != 0)
        self._encodes = L.IsGFilePageEncodingSupported(type_code) == 0
        self._first = None
        self._kept = None  # the descriptor written, as bytes
        self._lookup = None

    def settle(self, shape, dtype, with_records):
        """Fixes what frames of `shape` and `dtype` are stored as; frames the
        format cannot hold are refused, what it drops is said once."""
        frame = np.broadcast_to(np.zeros((), dtype), shape)  # a frame of that form, without its memory
        kept, drops, self._lookup = kept_items(self.type, describe(frame, self._bits, self.mosaic), self.fps,
                                               with_records, self._colours)
        for text in drops:
            warnings.warn("%s: %s" % (self.path, text), stacklevel=_caller_level())
        self._kept = bytes(kept)
        self._first = (tuple(shape), np.dtype(dtype))

    def make(self, frame, metadata, page):
        """(descriptor, record or None, samples) of `frame` stored as page `page`."""
        frame = np.asarray(frame)
        if not self._bgr and frame.ndim == 3 and frame.shape[2] in (3, 4):
            # The library takes blue, green, red (and alpha last).
            frame = L.exchange_red_blue(np.ascontiguousarray(frame))
        frame = np.ascontiguousarray(frame)
        if self._first is None:
            self.settle(frame.shape, frame.dtype, metadata is not None)
        elif (frame.shape, frame.dtype) != self._first:
            raise ValueError("frame %d is %s %s, the first was %s %s"
                             % (page, frame.shape, frame.dtype, self._first[0], self._first[1]))
        info = L.GFileInfo.from_buffer_copy(self._kept)
        if self._lookup is not None:
            frame = np.ascontiguousarray(self._lookup[frame])
        if frame.ndim == 3 and frame.shape[2] in (2, 4) and info.colorFormat not in (3, 4):
            # The format keeps no alpha: the colour (or grey) samples alone.
            frame = np.ascontiguousarray(frame[..., :-1] if frame.shape[2] == 4 else frame[..., 0])
        info.frameRate = self.fps
        record = None
        if self._camera_order or metadata is not None or self._rate_in_record:
            # Fields not given come from the frame, its index and the rate.
            fields = dict(metadata or {})
            if self._camera_order:
                # The reader takes the frame size from the record: it must be the frame's.
                fields.update({"imageWidth": info.width, "imageHeight": info.height})
            info.hasBorderData = 1
            record = L.Record.from_buffer_copy(dict_to_record(fields, self._frame_record(info, page)))
            if self._camera_order:
                L.ChangeBorderEndianess(ctypes.byref(record))
        pixels = _planes(frame)
        if self._camera_order:
            # These writers take the frame and its record as one block.
            pixels = np.concatenate([frame.reshape(-1).view(np.uint8), np.frombuffer(bytes(record), np.uint8)])
        return info, record, pixels

    def _frame_record(self, info, page):
        """The record of a frame as far as the writer knows it: size,
        sensor, rate, number and elapsed time; no camera, exposure or moment
        of its own."""
        buf = L.Record()
        L.SetPageBorder(ctypes.byref(buf), ctypes.byref(info), self.type, page, None)
        return bytes(buf)

    def encoded(self, frame, metadata, page):
        """Page `page` made of `frame` for a writer elsewhere, as plain data:
        (descriptor, record or None, the page encoded as its writer stores
        it, or None with the samples where the writer encodes them itself)."""
        info, record, pixels = self.make(frame, metadata, page)
        saved = _encode(self.type, info, pixels, self.path) if self._encodes else None
        return (bytes(info), bytes(record) if record is not None else None, saved,
                pixels if saved is None else None)


def _encode(type_code, info, pixels, path):
    """The page encoded apart and saved as bytes; None when the settings in
    force leave its encoding to the writer."""
    page = ctypes.c_void_p()
    try:
        rc = L.EncodeGFilePage(type_code, ctypes.byref(info), pixels.ctypes.data, ctypes.byref(page))
        if rc == -2:
            return None
        L.check(rc, "%s: encoding a page" % path)
        n = L.SaveGFileEncodedPage(page, None, 0)
        saved = bytearray(n)
        L.check(L.SaveGFileEncodedPage(page, (ctypes.c_char * n).from_buffer(saved), n), "%s: saving a page" % path)
        return saved
    finally:
        L.FreeGFileEncodedPage(page)


class Writer:
    """A recording written frame by frame; see the module's text.

    `path` names the format by its extension; a name with one %d conversion
    (``shot_%06d.png``) writes one file per frame, numbered from 0. `count`,
    when known, is the number of frames to come (a long MPT recording is
    split into part files either way; a ".tif" stack of unknown length is
    written as BigTIFF, one of known length as classic TIFF while it fits). Colour frames are red,
    green, blue; bgr=True (or rgb=False) takes the library's blue, green, red.
    """

    def __init__(self, path, fps=0.0, rgb=None, bits=None, count=None, bgr=False, mosaic=None, palette=None):
        self.path = os.fspath(path)
        self.fps = float(fps)
        self.mosaic = mosaic
        self._name = numbered_name(self.path)
        first = self._name(0) if self._name else self.path
        self._type = L.GetGFileType(L.encode_path(first))
        # Asked once: the table of formats is many calls into the library.
        self._one_page = not L.multi_page(self._type)
        self._count = count
        self._page = 0
        self._written = 0
        # 8-bit grey frames index this palette ((n, 3) red, green, blue; the grey ramp by default).
        self._palette = _grey_palette() if palette is None else _palette_of(palette)
        colours = None if palette is None else np.frombuffer(bytes(self._palette), np.uint8).reshape(256, 4)[:, 2::-1]
        self._handle = None
        self._created = []
        if self._type == 0:
            raise L.FormatError(-1, "%s: the name gives no known file type" % self.path)
        # Colour frames come red, green, blue unless bgr=True (or rgb=False).
        self._pages = _Pages(self.path, self._type, self.fps, (not rgb) if rgb is not None else bool(bgr), bits,
                             mosaic, colours)
        if not self._name:
            self._handle = self._open(self.path)

    # -- files -------------------------------------------------------------
    def _open(self, path):
        self._note(path)
        handle = ctypes.c_void_p()
        rc = L.OpenGFile(L.encode_path(path), ctypes.byref(handle))
        if rc != 0:
            L.CloseGFile(handle)
            raise L.error(rc, "%s: no writable format for this name" % path)
        return handle

    def _note(self, path):
        if not os.path.exists(path):
            self._created.append(path)

    def _remove_created(self):
        """Removes the recordings this writer began from nothing, with their companions."""
        for path in self._created:
            for name in [path] + L.companions(path):
                try:
                    os.unlink(name)
                except OSError:
                    pass
        self._created = []

    def _what_is_kept(self):
        """Which frames a stopped writer leaves, in words."""
        if self._written == 0:
            return "nothing was written"
        if self._name:
            return "the files %s to %s are written" % (self._name(0), self._name(self._written - 1))
        # The file's own count: a frame whose record failed may be there too.
        pages = ctypes.c_int(self._written)
        L.ReadGFilePagesNumber(L.encode_path(self.path), ctypes.byref(pages))
        return "%s keeps frames 0 to %d, closed properly" % (self.path, max(pages.value, self._written) - 1)

    # -- frames ------------------------------------------------------------
    def append(self, frame, metadata=None):
        """Writes the next frame; `metadata` is its record as a dictionary
        (fields not given come from the frame, its index and the rate)."""
        if self._page is None:
            raise ValueError("the writer is closed")
        info, record, pixels = self._pages.make(frame, metadata, self._page)
        self._store(info, record, pixels)

    def _append_made(self, made):
        """Stores the next page as _Pages.encoded made it; False, with
        nothing written, when a page encoded elsewhere was made under other
        settings than this process's (a playback rate, a compression)."""
        if self._page is None:
            raise ValueError("the writer is closed")
        info, record, saved, pixels = made
        info = L.GFileInfo.from_buffer_copy(info)
        record = L.Record.from_buffer_copy(record) if record is not None else None
        if saved is None:
            self._store(info, record, pixels)
            return True
        page = ctypes.c_void_p()
        try:
            data = (ctypes.c_char * len(saved)).from_buffer(saved) if isinstance(saved, bytearray) else saved
            L.check(L.LoadGFileEncodedPage(data, len(saved), ctypes.byref(page)),
                    "%s: page %d encoded elsewhere" % (self.path, self._page))
            return self._store(info, record, None, page)
        finally:
            L.FreeGFileEncodedPage(page)

    def _store(self, info, record, pixels, encoded=None):
        if self._count is not None and self._page >= self._count:
            raise ValueError("%s: %d frames were announced (count)" % (self.path, self._count))
        single = self._one_page
        if single and not self._name and self._page > 0:
            raise ValueError("%s: this format holds one frame per file: number the names (like shot_%%06d%s)"
                             % (self.path, os.path.splitext(self.path)[1]))
        if self._name:
            path, page, count = self._name(self._page), 0, 1
            handle = self._open(path)
        else:
            path, page, count, handle = self.path, self._page, self._page_count(), self._handle
        ctypes.set_errno(0)
        extra = ctypes.byref(record) if record is not None else None
        if encoded is not None:
            rc = L.WriteGFileEncodedPage(handle, page, count, ctypes.byref(info), ctypes.byref(self._palette), extra,
                                         encoded)
            if rc == -5:
                return False  # made for other settings: refused before anything was written
        else:
            rc = L.WriteGFilePage(handle, page, count, ctypes.byref(info), ctypes.byref(self._palette), extra,
                                  pixels.ctypes.data)
        if self._name:
            if rc == 0:
                rc = L.CloseGFile(handle)
            else:
                L.CloseGFile(handle)
        if rc != 0:
            exc = _write_error(path, self._page, rc)
            self._abandon()
            exc.message = "%s; %s" % (exc.message, self._what_is_kept())
            exc.args = (exc.message,)
            raise exc
        self._page += 1
        self._written = self._page
        return True

    def _page_count(self):
        if self._count is not None:
            return int(self._count)
        if self._type == _MPT:
            # Unknown length: one file while it fits, then the library splits
            # the recording into part files.
            return self._page + 2
        return _PAGES_UNKNOWN

    @property
    def frames(self):
        """Frames written so far."""
        return self._written

    # -- lifetime ----------------------------------------------------------
    def _abandon(self):
        """After a failed write: what was reported written stays, closed properly."""
        handle, self._handle = self._handle, None
        if handle is not None:
            L.CloseGFile(handle)
        if self._written == 0:
            self._remove_created()
        self._page = None

    def close(self):
        """Closes the recording: its count or index says every frame appended."""
        handle, self._handle = self._handle, None
        if self._page is None:
            return
        pages, self._page = self._page, None
        if handle is not None:
            ctypes.set_errno(0)
            rc = L.CloseGFile(handle)
            if rc != 0:
                exc = _write_error(self.path, max(pages - 1, 0), rc)
                self._page = pages
                self._abandon()
                exc.message = "%s; the recording could not be closed properly" % exc.message
                exc.args = (exc.message,)
                raise exc
        if pages == 0:
            self._remove_created()  # nothing was written: no empty file left behind
        elif self._name:
            replace_series_beyond(self.path, pages)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        # A failed write has closed the recording already; any other way out
        # keeps it, closed properly.
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:  # noqa: BLE001 - nothing to report to at collection
            pass
