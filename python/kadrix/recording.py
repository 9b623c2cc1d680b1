"""Recordings: any file the library reads, as a sequence of numpy frames."""

import builtins
import ctypes
import os

import numpy as np

from . import _library as L
from .metadata import dict_to_record, record_to_dict

_INFO_FIELDS = [name for name, _ in L.GFileInfo._fields_]

# TP2 and T2C keep the record inside each frame, in the camera's byte order,
# and take the image size, sensor type and rate from it.
_CAMERA_ORDER_TYPES = (5, 21)


def file_type(path):
    """The library's type code of a path (0 when the extension is unknown)."""
    return L.GetGFileType(L.encode_path(path))


def writable(path):
    """True when the path's type is one the library writes (the table of formats says so)."""
    t = file_type(path)
    return any(row.type == t and row.writes for row in L.formats()) if t else False


def _layout(info):
    """(dtype, channels) of one frame as the library delivers it."""
    bpp, bayer = info.bitsPerPixel, info.bayer
    if bayer:  # one mosaic sample per pixel, a third of the RGB depth
        return (np.uint8 if bpp <= 24 else np.uint16), 1
    if bpp <= 8:
        return np.uint8, 1
    if bpp <= 16:
        return np.uint16, 1
    if bpp <= 24:
        return np.uint8, 3
    if bpp == 32:
        return np.uint8, 4
    return np.uint16, 3


class Recording:
    """An open recording. Frames are read on demand: rec[i], rec[a:b], iteration."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self._bpath = L.encode_path(self.path)
        if not os.path.exists(self.path):
            raise L.ReadError(-3, "%s: cannot open: no such file" % self.path)
        if file_type(self.path) == 0:
            raise L.FormatError(-1, "%s: unknown file type" % self.path)
        info = L.GFileInfo()
        L.check(L.ReadGFileHeader(self._bpath, ctypes.byref(info)), "%s: reading the header" % self.path)
        self._info = info
        pages = ctypes.c_int(0)
        L.check(L.ReadGFilePagesNumber(self._bpath, ctypes.byref(pages)), "%s: counting pages" % self.path)
        self._pages = pages.value
        self.dtype, self._channels = _layout(info)
        h, w = info.height, info.width
        self.shape = (self._pages, h, w) if self._channels == 1 else (self._pages, h, w, self._channels)
        self._row_bytes = w * self._channels * np.dtype(self.dtype).itemsize
        self._type = file_type(self.path)
        self._handle = None
        self._reopen()

    def _reopen(self):
        self.close()
        handle = ctypes.c_void_p()
        rc = L.OpenGFileStream(self._bpath, 0, ctypes.byref(handle))
        if rc != 0:
            L.CloseGFile(handle)
            raise L.error(rc, "%s: opening" % self.path)
        self._handle = handle

    # -- the sequence ------------------------------------------------------
    def __len__(self):
        return self._pages

    def __getitem__(self, index):
        if isinstance(index, slice):
            pages = range(*index.indices(self._pages))
            out = np.empty((len(pages),) + self.shape[1:], dtype=self.dtype)
            for k, page in enumerate(pages):
                self._read_into(page, out[k])
            return out
        page = int(index)
        if page < 0:
            page += self._pages
        if not 0 <= page < self._pages:
            raise IndexError("page %d is beyond the last page (%d)" % (index, self._pages - 1))
        frame = np.empty(self.shape[1:], dtype=self.dtype)
        self._read_into(page, frame)
        return frame

    def __iter__(self):
        for page in range(self._pages):
            yield self[page]

    def frame(self, page, rgb=False):
        """Frame `page`; with rgb=True colour channels come red, green, blue."""
        f = self[page]
        return f[..., ::-1].copy() if rgb and self._channels == 3 else f

    def _read_into(self, page, out):
        if self._handle is None:
            raise ValueError("the recording is closed")
        if self._type == 5:
            # A TP2 stream reads on from where the last read ended: start over.
            self._reopen()
        rc = L.ReadGFilePage(self._handle, page, self._row_bytes, self._info.height, out.ctypes.data, None)
        L.check(rc, "%s: reading page %d" % (self.path, page))

    # -- descriptions ------------------------------------------------------
    @property
    def info(self):
        return {name: getattr(self._info, name) for name in _INFO_FIELDS}

    @property
    def fps(self):
        return float(self._info.frameRate)

    @property
    def palette(self):
        """The palette as (256, 3) red, green, blue."""
        info, pal = L.GFileInfo(), L.Palette()
        L.check(L.ReadGFileHeaderAndPalette(self._bpath, ctypes.byref(info), ctypes.byref(pal)), self.path)
        arr = np.frombuffer(bytes(pal), dtype=np.uint8).reshape(256, 4)
        return arr[:, 2::-1].copy()

    def metadata(self, page):
        """The camera record of frame `page` as a dictionary."""
        if not 0 <= page < self._pages:
            raise IndexError("page %d is beyond the last page (%d)" % (page, self._pages - 1))
        rec = L.Record()
        if self._type in _CAMERA_ORDER_TYPES:
            if self._type == 5:
                self._reopen()
            # The reader converts the record in the frame to host order.
            scratch = np.empty(self.shape[1:], dtype=self.dtype)
            rc = L.ReadGFilePage(self._handle, page, self._row_bytes, self._info.height, scratch.ctypes.data,
                                 ctypes.byref(rec))
        else:
            rc = L.ReadGFileExtraData(self._bpath, page, ctypes.byref(rec))
        L.check(rc, "%s: record of page %d" % (self.path, page))
        return record_to_dict(bytes(rec))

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
        if getattr(self, "_handle", None) is not None:
            L.CloseGFile(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def __repr__(self):
        return "<kadrix.Recording %r %d x %s %s>" % (self.path, self._pages, self.shape[1:], np.dtype(self.dtype).name)


def open(path):  # noqa: A001 - the package's entry point, like builtins.open
    """Opens a recording of any format the library reads."""
    return Recording(path)


def _describe(frame, bits):
    if frame.ndim == 2:
        channels = 1
    elif frame.ndim == 3 and frame.shape[2] == 3:
        channels = 3
    else:
        raise ValueError("frames are (h, w) or (h, w, 3) arrays, not %s" % (frame.shape,))
    if frame.dtype == np.uint8:
        depth = 8
    elif frame.dtype == np.uint16:
        depth = 16
    else:
        raise ValueError("frames are uint8 or uint16, not %s" % frame.dtype)
    info = L.GFileInfo()
    info.size = 48
    info.height, info.width = frame.shape[0], frame.shape[1]
    if channels == 1:
        info.bitsPerPixel = bits or depth
        info.colorFormat = 1 if depth == 8 else 0
    else:
        info.bitsPerPixel = bits or (24 if depth == 8 else 48)
        info.colorFormat = 2
    return info


def write(path, frames, fps=0.0, metadata=None, rgb=False, bits=None):
    """Writes frames (an array of frames, one frame, or an iterable of frames).

    `metadata` is None, one dictionary for every frame, or one per frame;
    fields not given take the default record. With rgb=True colour frames
    are red, green, blue (the library stores blue, green, red).
    """
    path = os.fspath(path)
    if isinstance(frames, np.ndarray):
        # (h, w) and (h, w, 3) are one frame; (n, h, w) and (n, h, w, 3) are n.
        # Grey frames 3 pixels wide therefore go in as a list.
        one = frames.ndim == 2 or (frames.ndim == 3 and frames.shape[-1] == 3)
        frames = [frames] if one else list(frames)
    elif not hasattr(frames, "__len__"):
        frames = list(frames)
    count = len(frames)
    if count == 0:
        raise ValueError("no frames to write")
    if isinstance(metadata, dict):
        metadata = [metadata] * count
    camera_order = file_type(path) in _CAMERA_ORDER_TYPES
    handle = ctypes.c_void_p()
    rc = L.OpenGFile(L.encode_path(path), ctypes.byref(handle))
    if rc != 0:
        raise L.error(rc, "%s: no writable format for this name" % path)
    try:
        palette = L.Palette()
        for i in range(256):
            palette[i][0] = palette[i][1] = palette[i][2] = i
            palette[i][3] = 1
        first = None
        for page, frame in enumerate(frames):
            frame = np.asarray(frame)
            if rgb and frame.ndim == 3:
                frame = frame[..., ::-1]
            frame = np.ascontiguousarray(frame)
            info = _describe(frame, bits)
            if first is None:
                first = (frame.shape, frame.dtype)
            elif (frame.shape, frame.dtype) != first:
                raise ValueError("frame %d is %s %s, the first was %s %s" % (page, frame.shape, frame.dtype, first[0], first[1]))
            info.frameRate = fps
            record = None
            if camera_order:
                fields = {"imageWidth": info.width, "imageHeight": info.height, "frameWidth": info.width,
                          "frameHeight": info.height, "sensorType": 2, "frameRate": int(fps)}
                fields.update(metadata[page] if metadata is not None else {})
                info.hasBorderData = 1
                record = L.Record.from_buffer_copy(dict_to_record(fields))
                L.ChangeBorderEndianess(ctypes.byref(record))
            elif metadata is not None:
                info.hasBorderData = 1
                record = L.Record.from_buffer_copy(dict_to_record(metadata[page]))
            pixels = frame
            if camera_order:
                # These writers take the frame and its record as one block.
                pixels = np.concatenate([frame.reshape(-1).view(np.uint8), np.frombuffer(bytes(record), np.uint8)])
            rc = L.WriteGFilePage(handle, page, count, ctypes.byref(info), ctypes.byref(palette),
                                  ctypes.byref(record) if record is not None else None, pixels.ctypes.data)
            L.check(rc, "%s: writing page %d" % (path, page))
    finally:
        L.CloseGFile(handle)

