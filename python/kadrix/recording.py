"""Recordings: any file the library reads, as a sequence of numpy frames."""

import builtins
import contextlib
import ctypes
import glob
import itertools
import os
import re
import threading
import warnings

import numpy as np

from . import _library as L
from .metadata import record_to_dict
from .writer import Writer, numbered_name

_INFO_FIELDS = [name for name, _ in L.GFileInfo._fields_]



def file_type(path):
    """The library's type code of a path (0 when the extension is unknown)."""
    return L.GetGFileType(L.encode_path(path))


def writable(path):
    """True when the path's type is one the library writes (the table of formats says so)."""
    t = file_type(path)
    return any(row.type == t and row.writes for row in L.formats()) if t else False


_GLOB_CHARS = "*?["


def _last_number(name):
    """The last run of digits in a file's name, or None."""
    digits = re.findall(r"\d+", os.path.basename(name))
    return int(digits[-1]) if digits else None


def series_files(path, start=None, allow_gaps=False):
    """The files of a numbered series, as the kadrix tool reads them: a name
    with one %d conversion ('shot_%06d.png') or a glob ('shot_*.png'), in the
    order of their numbers. None when `path` names a file (or a recording
    split into parts); kadrix.Error when it names no series or one with gaps."""
    path = os.fspath(path)
    if os.path.exists(path) or L.parts_of(path):
        return None
    name = numbered_name(path)
    items = []
    if name is not None:
        # The names the pattern makes: its text before and after the number.
        probe = name(0)
        cut = probe.rfind("0")
        head, tail = os.path.basename(probe[:cut]).rstrip(" 0"), probe[cut + 1:]
        if "/" in tail:
            raise L.FormatError(-1, "%s: the number must be in the file's name" % path)
        folder = os.path.dirname(path)
        shape = re.compile(re.escape(head) + r" *(\d{1,17})" + re.escape(tail) + r"\Z")
        for entry in os.listdir(folder or "."):
            m = shape.match(entry)
            full = os.path.join(folder, entry) if folder else entry
            if m and name(int(m.group(1))) == full:  # the pattern's width, not another
                items.append((int(m.group(1)), full))
    elif any(c in path for c in _GLOB_CHARS):
        for full in glob.glob(path):
            n = _last_number(full)
            if n is None:
                raise L.FormatError(-1, "%s: %s has no number to put it in order by" % (path, full))
            items.append((n, full))
        if not items:
            raise L.ReadError(-3, "%s: no file matches" % path)
    else:
        return None
    items.sort()
    for (a, first), (b, second) in zip(items, items[1:]):
        if a == b:
            raise L.FormatError(-1, "%s: %s and %s carry the same number" % (path, first, second))
    if start is not None:
        items = [it for it in items if it[0] >= start]
        if not items or items[0][0] != start:
            raise L.ReadError(-3, "%s: no file numbered %d (start)" % (path, start))
    if not items:
        raise L.ReadError(-3, "%s: no file of the series" % path)
    numbers = [n for n, _ in items]
    missing = sorted(set(range(numbers[0], numbers[-1] + 1)) - set(numbers))
    if missing and not allow_gaps:
        shown = ", ".join(str(n) for n in missing[:8]) + (" and more" if len(missing) > 8 else "")
        raise L.ReadError(-3, "%s: the series from %d to %d misses number%s %s (allow_gaps=True reads the files "
                              "there are)" % (path, numbers[0], numbers[-1], "s" if len(missing) > 1 else "", shown))
    return [f for _, f in items]


def _layout(info):
    """(dtype, channels) of one frame as the library delivers it."""
    bpp, bayer = info.bitsPerPixel, info.bayer
    if bayer:  # one mosaic sample per pixel, a third of the RGB depth
        return (np.uint8 if bpp <= 24 else np.uint16), 1
    if info.colorFormat == 3:  # grey and alpha, bpp the depth of each
        return (np.uint8 if bpp <= 8 else np.uint16), 2
    if info.colorFormat == 4:  # colour and alpha: 24 or 32 for 8-bit samples
        return (np.uint8 if bpp <= 32 else np.uint16), 4
    if bpp <= 8:
        return np.uint8, 1
    if bpp <= 16:
        return np.uint16, 1
    if bpp <= 24:
        return np.uint8, 3
    if bpp == 32:
        return np.uint8, 4
    return np.uint16, 3


def _to_order(frame, bgr):
    """Colour frames in red, green, blue order unless `bgr` (the library's order)."""
    if bgr or frame.ndim < 3 or frame.shape[-1] not in (3, 4):
        return frame
    # In place: the frame is the caller's new array.
    return L.exchange_red_blue(frame, frame) if frame.flags.c_contiguous and frame.flags.writeable else \
        L.exchange_red_blue(np.ascontiguousarray(frame))


class _Form:
    """How one page comes: its descriptor, and the frame numpy gets of it."""

    def __init__(self, info):
        self.info = info
        self.dtype, self.channels = _layout(info)
        h, w = info.height, info.width
        self.shape = (h, w) if self.channels == 1 else (h, w, self.channels)
        self.row_bytes = w * self.channels * np.dtype(self.dtype).itemsize
        # 1-, 2- and 4-bit pages come as packed rows: one index a byte here.
        self.packed = info.bitsPerPixel if info.bitsPerPixel in (1, 2, 4) and info.colorFormat <= 1 else 0
        if self.packed:
            self.row_bytes = (w * self.packed + 7) // 8

    @staticmethod
    def key(i):
        return (i.width, i.height, i.bitsPerPixel, i.colorFormat, bool(i.bayer), i.bayerPattern if i.bayer else 0)

    def text(self):
        i = self.info
        return "%d x %d, %d bits (colour format %d%s)" % (i.width, i.height, i.bitsPerPixel, i.colorFormat,
                                                         ", mosaic" if i.bayer else "")


class Recording:
    """An open recording. Frames are read on demand: rec[i], rec[a:b], iteration.

    The pages of a multi-page TIFF may differ in size, depth and colours:
    rec[i] and iteration give each page in its own layout (rec.layout(i),
    rec.palette_of(i)), while `shape`, `dtype`, `bits` and `palette`
    describe page 0; a slice,
    to_dask and memmap hold pages of one layout and refuse, naming the
    first page that differs.

    Colour frames come in red, green, blue order, as PIL, imageio and
    tifffile give and take them; bgr=True keeps the library's blue, green,
    red order (for frames, slices and iteration alike).

    One Recording may be shared by any number of threads: a library handle
    serves one thread at a time, so each read borrows a handle no other
    thread holds (opening another when all are busy) and the reads of
    several threads run side by side.
    """

    def __init__(self, path, bgr=False, start=None, allow_gaps=False):
        self.bgr = bool(bgr)
        self.path = os.fspath(path)
        self._lock = threading.Lock()
        self._idle = []  # open handles no thread is using
        self._closed = False
        # A numbered series or a glob: one page per file, read as one recording.
        self._files = series_files(self.path, start=start, allow_gaps=allow_gaps)
        first = self._files[0] if self._files else self.path
        self._bpath = L.encode_path(first)
        if not os.path.exists(first) and not L.parts_of(first):
            raise L.ReadError(-3, "%s: cannot open: no such file" % self.path)
        if file_type(first) == 0:
            raise L.FormatError(-1, "%s: unknown file type" % self.path)
        info = L.GFileInfo()
        L.check(L.ReadGFileHeader(self._bpath, ctypes.byref(info)), "%s: reading the header" % first)
        self._info = info
        pages = ctypes.c_int(0)
        L.check(L.ReadGFilePagesNumber(self._bpath, ctypes.byref(pages)), "%s: counting pages" % first)
        self._pages = pages.value
        if self._files:
            if self._pages != 1:
                raise L.FormatError(-1, "%s: a numbered series is read from files of one page each" % first)
            self._pages = len(self._files)
        else:
            # A recording cut short reads as its whole pages; say the others are missing.
            counted, whole = ctypes.c_int(0), ctypes.c_int(0)
            if L.CheckGFilePages(self._bpath, ctypes.byref(counted), ctypes.byref(whole)) == 0 and \
                    counted.value > whole.value:
                warnings.warn("%s: incomplete: %d pages counted, the file holds %d whole pages; reading those"
                              % (self.path, counted.value, whole.value), stacklevel=3)
        self._first = _Form(info)
        self._first_key = _Form.key(info)
        self.dtype, self._channels = self._first.dtype, self._first.channels
        self.shape = (self._pages,) + self._first.shape
        self._type = file_type(self.path)
        row = L.format_of(self._type)
        # Pages that may each have a layout of their own (a multi-page TIFF).
        self._varies = bool(row is not None and row.pagesVary and not self._files and self._pages > 1)
        self._last_form = None  # (page, _Form) of the page last described
        self._single_camera_frame = L.records_in_frame(self._type) and not row.multiPage
        self._idle.append(self._open_handle())

    def _open_handle(self):
        handle = ctypes.c_void_p()
        rc = L.OpenGFileStream(self._bpath, 0, ctypes.byref(handle))
        if rc != 0:
            L.CloseGFile(handle)
            raise L.error(rc, "%s: opening" % self.path)
        return handle

    @contextlib.contextmanager
    def _handle(self):
        """A handle for this thread alone, for the length of one read."""
        with self._lock:
            if self._closed:
                raise ValueError("the recording is closed")
            handle = self._idle.pop() if self._idle else None
        if handle is not None and self._single_camera_frame:
            # A single camera frame's stream reads on from where the last read ended: start over.
            L.CloseGFile(handle)
            handle = None
        if handle is None:
            handle = self._open_handle()
        try:
            yield handle
        finally:
            with self._lock:
                keep = not self._closed
                if keep:
                    self._idle.append(handle)
            if not keep:
                L.CloseGFile(handle)

    # -- the sequence ------------------------------------------------------
    def __len__(self):
        return self._pages

    def __getitem__(self, index):
        return self.read(index)

    def read(self, index, bgr=None):
        """Frame `index` (an int, negative from the end) in its page's own
        layout, or frames of a slice, which must share one layout."""
        bgr = self.bgr if bgr is None else bgr
        if isinstance(index, slice):
            pages = range(*index.indices(self._pages))
            form = self._one_form(pages, "a slice of frames")
            out = self._empty((len(pages),) + form.shape, form)
            for k, page in enumerate(pages):
                self._read_into(page, out[k], form=form)
            return _to_order(out, bgr)
        page = int(index)
        if page < 0:
            page += self._pages
        if not 0 <= page < self._pages:
            raise IndexError("page %d is beyond the last page (%d)" % (index, self._pages - 1))
        if not self._varies or page == 0:
            frame = self._empty(self._first.shape)
            self._read_into(page, frame)
            return _to_order(frame, bgr)
        with self._handle() as handle:  # one handle describes the page and reads it
            form = self._form(page, handle)
            frame = self._empty(form.shape, form)
            self._read_into(page, frame, form=form, handle=handle)
        return _to_order(frame, bgr)

    def layout(self, page):
        """(shape, dtype) of frame `page` as rec[page] gives it."""
        if not 0 <= page < self._pages:
            raise IndexError("page %d is beyond the last page (%d)" % (page, self._pages - 1))
        form = self._form(page)
        return form.shape, np.dtype(form.dtype)

    def _form(self, page, handle=None):
        """The layout of `page`: page 0's unless the pages may vary."""
        if not self._varies or page == 0:
            return self._first
        last = self._last_form
        if last is not None and last[0] == page:
            return last[1]
        if handle is None:
            with self._handle() as handle:
                return self._form(page, handle)
        info = L.GFileInfo()
        L.check(L.ReadGFilePageHeader(handle, page, ctypes.byref(info), None),
                "%s: describing page %d" % (self.path, page))
        form = self._first if _Form.key(info) == self._first_key else _Form(info)
        self._last_form = (page, form)
        return form

    def _one_form(self, pages, what):
        """The one layout of `pages`; UnsupportedError naming the first page of another."""
        pages = list(pages)
        if not pages:
            return self._first
        form = self._form(pages[0])
        if self._varies:
            for page in pages[1:]:
                other = self._form(page)
                if other is not form and _Form.key(other.info) != _Form.key(form.info):
                    raise L.UnsupportedError(
                        -2, "%s: page %d is %s, not %s as page %d: %s holds pages of one layout (rec[i] and "
                            "iteration give each page in its own)" % (self.path, page, other.text(), form.text(),
                                                                      pages[0], what))
        return form

    def __iter__(self):
        return self.frames()

    def frames(self, bgr=None):
        """Every frame in turn."""
        for page in range(self._pages):
            yield self.read(page, bgr)

    def frame(self, page, rgb=None, bgr=None):
        """Frame `page`; `bgr` (or rgb=False) chooses the library's colour order."""
        if bgr is None and rgb is not None:
            bgr = not rgb
        return self.read(page, bgr)

    def _empty(self, shape, form=None):
        """A buffer for frames of this recording; a header's sizes that no
        memory holds raise ReadError, as any other file that cannot be read."""
        form = form or self._first
        try:
            return np.empty(shape, dtype=form.dtype)
        except (MemoryError, ValueError):
            raise L.ReadError(-3, "%s: the header's size of %d x %d (%d bits) takes more memory than there is"
                              % (self.path, form.info.width, form.info.height, form.info.bitsPerPixel)) from None

    def _read_into(self, page, out, record=None, form=None, handle=None):
        form = form or self._first
        # Alpha pages come as a colour (or grey) plane, then an alpha plane.
        alpha = form.channels in (2, 4)
        packed = form.packed
        height = form.info.height
        into = self._empty((form.row_bytes * height if packed else out.size,), form) \
            if alpha or packed else out
        if self._files:
            self._read_series_page(page, into, record)
        elif handle is not None:
            rc = L.ReadGFilePage(handle, page, form.row_bytes, height, into.ctypes.data, record)
            L.check(rc, "%s: reading page %d" % (self.path, page))
        else:
            with self._handle() as handle:
                rc = L.ReadGFilePage(handle, page, form.row_bytes, height, into.ctypes.data, record)
                # The refusal's words are the calling thread's: read them before another call.
                L.check(rc, "%s: reading page %d" % (self.path, page))
        if packed:
            # Most significant bits first, as BMP, PNG and TIFF pack them.
            h, w = out.shape
            bits = np.unpackbits(into.reshape(h, form.row_bytes), axis=1)[:, :w * packed]
            weights = (1 << np.arange(packed - 1, -1, -1)).astype(np.uint8)
            out[...] = (bits.reshape(h, w, packed) * weights).sum(axis=2).astype(np.uint8)
        if alpha:
            h, w, c = out.shape
            out[..., :c - 1] = into[:h * w * (c - 1)].reshape(h, w, c - 1)
            out[..., c - 1] = into[h * w * (c - 1):].reshape(h, w)

    def _read_series_page(self, page, into, record):
        """Page `page` of a numbered series: the one page of its file, which
        must hold the same kind of page as the first."""
        name = self._files[page]
        bname = L.encode_path(name)
        other = L.GFileInfo()
        L.check(L.ReadGFileHeader(bname, ctypes.byref(other)), "%s: reading the header" % name)
        kind = (other.width, other.height, other.bitsPerPixel, other.colorFormat)
        first = (self._info.width, self._info.height, self._info.bitsPerPixel, self._info.colorFormat)
        if kind != first:
            raise L.FormatError(-1, "%s: holds %d x %d pages of %d bits (colour format %d), not %d x %d of %d bits "
                                    "(colour format %d) as the series" % ((name,) + kind + first))
        L.check(L.ReadGFile(bname, 0, self._first.row_bytes, self._info.height, into.ctypes.data, record),
                "%s: reading its page" % name)

    def memmap(self):
        """The frames as a read-only numpy memmap of shape (pages, height,
        width[, 3]), for recordings whose frames lie in their file at a fixed
        stride exactly as they are read (MRF, grey BLD, TP2, T2C and FBA,
        uncompressed grey MPT and TIFF stacks): equal to rec[i] on every page, read by the system's page
        cache with no copy. Colour frames come in this recording's channel
        order (a reversed view unless bgr). kadrix.Error names why another
        recording cannot be mapped."""
        mapped = getattr(self, "_mapped", None)
        if mapped is not None and mapped[0] == self.bgr:
            return mapped[1]  # one mapping for the recording: its pages are faulted in once
        if self._files:
            raise L.UnsupportedError(-2, "%s: a numbered series is one file per page, not one file to map" % self.path)
        self._one_form(range(self._pages), "a memmap")
        layout = L.FrameLayout()
        L.check(L.GetGFileFrameLayout(self._bpath, ctypes.byref(layout)), "%s: mapping the frames" % self.path)
        frame_shape = self.shape[1:]
        frame_bytes = int(np.prod(frame_shape)) * np.dtype(self.dtype).itemsize
        if self._channels in (2, 4) or layout.frameBytes != frame_bytes:
            raise L.UnsupportedError(-2, "%s: the stored frames (%d bytes) are not the frames as read (%d bytes)"
                                     % (self.path, layout.frameBytes, frame_bytes))
        pages = min(layout.pages, self._pages)
        if pages == 0:
            return np.empty((0,) + frame_shape, self.dtype)
        # One item per page, `stride` bytes apart, its frame at its start.
        if layout.first + pages * layout.stride > os.path.getsize(self.path):
            raise L.UnsupportedError(-2, "%s: the last frame ends the file before its stride" % self.path)
        page = np.dtype({"names": ["frame"], "formats": [(self.dtype, frame_shape)], "offsets": [0],
                         "itemsize": int(layout.stride)})
        mm = np.memmap(self.path, dtype=page, mode="r", offset=layout.first, shape=(pages,))["frame"]
        if self._channels == 3 and not self.bgr:
            mm = mm[..., ::-1]
        self._mapped = (self.bgr, mm)
        return mm

    def to_dask(self, frames_per_chunk=None, convention=None):
        """The recording as a lazy dask array; see kadrix.to_dask."""
        from ._dask import to_dask

        return to_dask(self.path, frames_per_chunk=frames_per_chunk, convention=convention)

    # -- descriptions ------------------------------------------------------
    @property
    def info(self):
        return {name: getattr(self._info, name) for name in _INFO_FIELDS}

    @property
    def fps(self):
        """The frame rate: the header's, or the first record's where the
        header keeps none (single-image files, TIFF), as the tool reads it."""
        if self._info.frameRate == 0 and self._pages:
            record = self.metadata(0)
            if record is not None:
                return float(record["frameRate"])
        return float(self._info.frameRate)

    @property
    def mosaic(self):
        """The phase (0..3) of raw colour-mosaic frames; None for other frames."""
        return int(self._info.bayerPattern) if self._info.bayer else None

    @property
    def bits(self):
        """The significant bits of each sample."""
        bpp = self._info.bitsPerPixel
        if self._info.bayer or self._info.colorFormat == 2:
            return bpp // 3
        if self._info.colorFormat == 4:
            return 8 if bpp == 32 else bpp // 3
        return bpp

    @property
    def palette(self):
        """The palette (of page 0) as (256, 3) red, green, blue."""
        info, pal = L.GFileInfo(), L.Palette()
        L.check(L.ReadGFileHeaderAndPalette(self._bpath, ctypes.byref(info), ctypes.byref(pal)), self.path)
        arr = np.frombuffer(bytes(pal), dtype=np.uint8).reshape(256, 4)
        return arr[:, 2::-1].copy()

    def palette_of(self, page):
        """The palette of page `page` as (256, 3) red, green, blue: the
        pages of a multi-page TIFF may each have their own."""
        if not 0 <= page < self._pages:
            raise IndexError("page %d is beyond the last page (%d)" % (page, self._pages - 1))
        if not self._varies or page == 0:
            return self.palette
        info, pal = L.GFileInfo(), L.Palette()
        with self._handle() as handle:
            L.check(L.ReadGFilePageHeader(handle, page, ctypes.byref(info), ctypes.byref(pal)),
                    "%s: describing page %d" % (self.path, page))
        arr = np.frombuffer(bytes(pal), dtype=np.uint8).reshape(256, 4)
        return arr[:, 2::-1].copy()

    def metadata(self, page):
        """The camera record of frame `page` as a dictionary; None when the recording holds none."""
        raw = self._record_bytes(page)
        return record_to_dict(raw) if any(raw) else None

    def frame_times(self):
        """The presentation time of every page in seconds from the first, as a
        numpy array: the video file's own time stamps (variable-rate files
        have their own spacing); page / fps for every other recording."""
        times = np.arange(self._pages, dtype=np.float64) / self.fps if self.fps else np.full(self._pages, np.nan)
        if self._files or not self._pages:
            return times
        with self._handle() as handle:
            seconds = ctypes.c_double()
            if L.GetGVideoFrameTime(handle, 0, ctypes.byref(seconds)) != 0:
                return times
            for p in range(self._pages):
                L.check(L.GetGVideoFrameTime(handle, p, ctypes.byref(seconds)), "%s: time of page %d" % (self.path, p))
                times[p] = seconds.value
        return times

    def trigger_times(self):
        """(trigger page or None, seconds from the trigger of every page as a numpy array, NaN where unknown),
        by the library's rule: the first page whose record has the trigger flag."""
        records = b"".join(self._record_bytes(p) for p in range(self._pages))
        seconds = np.full(self._pages, np.nan)
        page = ctypes.c_int(-1)
        if self._pages:
            buf = ctypes.create_string_buffer(records, len(records))
            L.GetGTriggerTimes(buf, self._pages, float(self._info.frameRate), ctypes.byref(page), seconds.ctypes.data)
        return (page.value if page.value >= 0 else None), seconds

    def _record_bytes(self, page):
        """The raw record of `page`; zero bytes when there is none."""
        if not 0 <= page < self._pages:
            raise IndexError("page %d is beyond the last page (%d)" % (page, self._pages - 1))
        rec = L.Record()
        row = L.format_of(self._type)
        # Records in the frame (converted to host order by the reader), or in
        # the sidecar of a one-page file (FBA), come with a page read.
        if L.records_in_frame(self._type) or (row is not None and not row.multiPage and
                                               row.records == L.RECORDS_SIDECAR):
            form = self._form(page)
            scratch = self._empty(form.shape, form)
            self._read_into(page, scratch, ctypes.byref(rec), form=form)
        elif self._files:
            if L.ReadGFileExtraData(L.encode_path(self._files[page]), 0, ctypes.byref(rec)) != 0:
                return bytes(ctypes.sizeof(rec))
        else:
            rc = L.ReadGFileExtraData(self._bpath, page, ctypes.byref(rec))
            if rc == -1:
                return bytes(ctypes.sizeof(rec))  # the recording holds no records
            L.check(rc, "%s: record of page %d" % (self.path, page))
        return bytes(rec)

    @property
    def tags(self):
        """{tag: value} of the file's tags; empty when it has none."""
        out = {}
        value = ctypes.c_int(0)
        for tag in range(64):
            if L.ReadGFileTag(self._bpath, tag, ctypes.byref(value)) != 0:
                return {}
            out[tag] = value.value
        return out

    # -- lifetime ----------------------------------------------------------
    def close(self):
        """Closes the handles; a read under way in another thread closes its own when it ends."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            self._closed = True
            idle, self._idle = self._idle, []
        for handle in idle:
            L.CloseGFile(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def __repr__(self):
        return "<kadrix.Recording %r %d x %s %s>" % (self.path, self._pages, self.shape[1:], np.dtype(self.dtype).name)


def open(path, bgr=False, start=None, allow_gaps=False):  # noqa: A001 - the package's entry point, like builtins.open
    """Opens a recording of any format the library reads: one file, a
    recording split into parts (run.mpt for run.00.mpt, run.01.mpt, ...), or a
    numbered series of one-page files named with one %d ('shot_%06d.png') or
    by a glob ('shot_*.png'), in the order of their numbers, as the kadrix
    tool reads them (`start`: the first number; `allow_gaps`: read a series
    with missing numbers)."""
    return Recording(path, bgr=bgr, start=start, allow_gaps=allow_gaps)


def imread(path, index=None, bgr=False):
    """The frames of a file as one array, as tifffile.imread gives them.

    `index` None reads every frame ((h, w) for a single frame, else (n, h, w...)),
    an int one frame, a slice those frames.
    """
    with Recording(path, bgr=bgr) as rec:
        if index is None:
            return rec.read(0) if len(rec) == 1 else rec.read(slice(None))
        return rec.read(index)


def imwrite(path, data, fps=0.0, metadata=None, bgr=False, bits=None, mosaic=None, palette=None):
    """Writes an array ((h, w), (h, w, 3) or a stack of them) or frames, as write does."""
    write(path, data, fps=fps, metadata=metadata, bgr=bgr, bits=bits, mosaic=mosaic, palette=palette)


def _frames_and_count(frames):
    """An iterable of frames and their number when it is known."""
    if isinstance(frames, np.ndarray):
        # (h, w) and (h, w, 3) are one frame; (n, h, w) and (n, h, w, 3) are n.
        # Grey frames 3 pixels wide therefore go in as a list.
        one = frames.ndim == 2 or (frames.ndim == 3 and frames.shape[-1] in (2, 3, 4))
        return ([frames], 1) if one else (frames, frames.shape[0])
    return frames, (len(frames) if hasattr(frames, "__len__") else None)


def write(path, frames, fps=0.0, metadata=None, rgb=None, bits=None, bgr=False, mosaic=None, palette=None):
    """Writes frames (an array of frames, one frame, or an iterable of frames)
    through a Writer, one frame at a time: a generator is never held whole.

    `metadata` is None, one dictionary for every frame, or one per frame;
    fields not given come from the frame (size, sensor, frame rate, file
    format, frame number, elapsed time from the index and the rate); no
    camera, exposure or date is invented. `mosaic` (0..3) writes (h, w)
    frames as raw colour-mosaic samples of that phase, `bits` the significant
    bits of each sample, `palette` ((n, 3) red, green, blue, as rec.palette
    gives it) the colours that 8-bit frames index. Frames a format cannot hold raise before anything is
    written; what it drops (a rate, records, a mosaic, alpha) is said once as
    a warning. Colour frames are red, green, blue;
    bgr=True (or rgb=False) takes them in the library's blue, green, red. A
    name with one %d conversion (``shot_%06d.png``) writes one file per frame.
    """
    frames, count = _frames_and_count(frames)
    if count == 0:
        raise ValueError("no frames to write")
    if isinstance(metadata, dict):
        records = itertools.repeat(metadata)
    elif metadata is None:
        records = itertools.repeat(None)
    else:
        records = iter(metadata)
    with Writer(path, fps=fps, rgb=rgb, bits=bits, count=count, bgr=bgr, mosaic=mosaic, palette=palette) as w:
        for frame, record in zip(frames, records):
            w.append(frame, metadata=record)
        if w.frames == 0:
            raise ValueError("no frames to write")
