"""Recordings as dask arrays and per-frame records as pandas or dask frames.

The task graph of an array holds, for each chunk, only the recording's path,
the chunk's page range and the library's convention: the chunk is read
through the library inside the worker that computes it, so the same graph
runs on a dask.distributed cluster whose workers see the same files.

dask and pandas are imported when they are first needed, not with kadrix.
"""

import collections
import datetime
import itertools
import mmap
import os
import threading

import numpy as np

from . import _library as L
from .metadata import default_record, record_to_dict
from .recording import Recording, file_type, write
from .writer import Writer, replace_series_beyond




def _require(module, package):
    try:
        return __import__(module, fromlist=["_"])
    except ImportError as exc:
        raise ImportError(
            "kadrix needs %s for this: install %s (Debian: apt-get install %s)" % (module, package.split()[0],
                                                                                 package.split()[-1])
        ) from exc


def _dask_array():
    return _require("dask.array", "dask python3-dask")


def _pandas():
    return _require("pandas", "pandas python3-pandas")


# -- the convention a chunk is read with ----------------------------------

def _current_convention():
    return L.convention_code()


def _convention_code(convention):
    if convention is None:
        return _current_convention()
    if isinstance(convention, str):
        if convention not in L.CONVENTIONS:
            raise ValueError("convention is 'legacy' or 'standard', not %r" % convention)
        return L.CONVENTIONS[convention]
    return int(convention)


class _ConventionGate:
    """A chunk is read in the convention it wants, set for the thread that
    reads it alone: chunks of either convention read at once, and nothing
    else in the process is touched."""

    def hold(self, code):
        L.push_convention(code)

    def release(self):
        L.pop_convention()


_gate = _ConventionGate()

# The recordings this process has opened for chunks, with their memmap where
# the frames lie at a fixed stride: every chunk of a recording after the
# first reuses them. Keyed by the file's identity too, so that a file
# replaced between two computations is opened anew.
_OPEN_MAX = 8
_opened = collections.OrderedDict()
_opened_lock = threading.Lock()


def _recording_for(path, convention):
    try:
        st = os.stat(path)
        key = (path, convention, st.st_ino, st.st_size, st.st_mtime_ns)
    except OSError:
        key = (path, convention)  # a numbered series or a split recording
    with _opened_lock:  # the chunks of one recording wait for its one opening
        hit = _opened.get(key)
        if hit is not None:
            _opened.move_to_end(key)
            return hit
        rec = Recording(path)
        try:
            mm = rec.memmap()
        except L.Error:
            mm = None
        _opened[key] = (rec, mm)
        while len(_opened) > _OPEN_MAX:
            _opened.popitem(last=False)[1][0].close()
    return rec, mm


def _forget_pages(mm, start, stop):
    """Drops the pages of frames start..stop-1 from this process's mapping
    once copied (the page cache keeps them): a worker's resident memory, which
    dask.distributed watches, stays that of its chunks, not of the file."""
    base = mm
    while base is not None and getattr(base, "_mmap", None) is None:
        base = base.base
    if base is None or not hasattr(base._mmap, "madvise"):
        return
    first = mm.__array_interface__["data"][0] - base.__array_interface__["data"][0]
    stride = mm.strides[0]
    # The mapping starts at the file offset rounded down to the granularity.
    lead = base.offset % mmap.ALLOCATIONGRANULARITY
    page = mmap.PAGESIZE
    begin = lead + first + start * stride
    end = lead + first + stop * stride
    begin -= begin % page
    end = min(end + (-end) % page, len(base._mmap))
    if end > begin:
        base._mmap.madvise(mmap.MADV_DONTNEED, begin, end - begin)


def _read_chunk(path, start, stop, convention):
    """Pages start..stop-1 of `path`, read in the process that runs the task:
    copied out of the recording's memmap where its frames lie at a fixed
    stride, read through the library otherwise."""
    _gate.hold(convention)
    try:
        rec, mm = _recording_for(path, convention)
        if mm is not None and stop <= len(mm):
            chunk = np.array(mm[start:stop])
            _forget_pages(mm, start, stop)
            return chunk
        return _pages(rec, path, start, stop)
    finally:
        _gate.release()


def _pages(rec, path, start, stop):
    if stop > len(rec):
        raise L.HandleError(-5, "%s: page %d is beyond the last page (%d)" % (path, stop - 1, len(rec) - 1))
    return rec[start:stop]


# -- arrays ----------------------------------------------------------------

def to_dask(path, frames_per_chunk=None, convention=None):
    """A lazy dask array (pages, height, width[, channels]) of a recording.

    Each chunk holds `frames_per_chunk` pages (by default as many as fit in
    dask's array.chunk-size, 128 MiB unless configured otherwise) and
    is read through the library by the worker that computes it.
    `convention` ('legacy', 'standard' or None for the one in force here,
    kadrix.get_convention()) is the one the chunks are read with.
    """
    da = _dask_array()
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    path = os.fspath(path)
    with Recording(path) as rec:
        rec._one_form(range(len(rec)), "a dask array")  # one shape for every chunk
        shape, dtype = rec.shape, np.dtype(rec.dtype)
        palette = rec.palette if rec.info["colorFormat"] == 1 and rec.dtype == np.uint8 else None
        source = _Source(path, rec.fps, rec.mosaic, rec.bits, convention, palette)
    pages = shape[0]
    frame_bytes = int(np.prod(shape[1:])) * dtype.itemsize
    if frames_per_chunk is None:
        # dask's own chunk size (128 MiB unless configured otherwise).
        import dask
        from dask.utils import parse_bytes

        limit = parse_bytes(dask.config.get("array.chunk-size", "128MiB"))
        frames_per_chunk = max(1, limit // max(1, frame_bytes))
    frames_per_chunk = int(frames_per_chunk)
    if frames_per_chunk < 1:
        raise ValueError("frames_per_chunk is at least 1, not %d" % frames_per_chunk)
    code = _convention_code(convention)
    st = os.stat(path) if os.path.exists(path) else None
    name = "kadrix-read-" + tokenize(os.path.abspath(path), st and (st.st_size, st.st_mtime_ns), code,
                                     frames_per_chunk)
    starts = list(range(0, pages, frames_per_chunk))
    sizes = tuple(min(frames_per_chunk, pages - s) for s in starts)
    tail = (0,) * (len(shape) - 1)
    dsk = {(name, k) + tail: (_read_chunk, path, s, s + n, code) for k, (s, n) in enumerate(zip(starts, sizes))}
    chunks = (sizes,) + tuple((d,) for d in shape[1:])
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=())
    array = da.Array(graph, name, chunks=chunks, dtype=dtype)
    # What write_dask carries on when it is given this very array.
    array.kadrix_source = source
    return array


class _Source:
    """What a recording's frames carry besides their samples: its path (for
    the records), frame rate, mosaic phase and sample depth."""

    def __init__(self, path, fps, mosaic, bits, convention, palette=None):
        self.path, self.fps, self.mosaic, self.bits, self.convention = path, fps, mosaic, bits, convention
        self.palette = palette

    def records(self, start, stop):
        """The records of pages start..stop-1 as dictionaries (None where a page has none)."""
        code = _convention_code(self.convention)
        _gate.hold(code)
        try:
            with Recording(self.path) as rec:
                return [rec.metadata(p) for p in range(start, stop)]
        finally:
            _gate.release()


def _single_image(path):
    """Whether the files of `path` hold one page each (a numbered series)."""
    t = file_type(_numbered_name(path, 0))
    return t != 0 and not L.multi_page(t)


def _numbered(path):
    try:
        return (path % 0) != (path % 1)
    except (TypeError, ValueError):
        return False


def _numbered_name(path, n):
    return path % n if _numbered(path) else path


def _write_pages(block, pattern, first, options, source):
    records = source.records(first, first + block.shape[0]) if source is not None else None
    for k in range(block.shape[0]):
        write(pattern % (first + k), block[k], metadata=records[k] if records else None, **options)
    return np.array([block.shape[0]])


def write_dask(path, array, fps=None, rgb=None, chunks_ahead=4, mosaic=None, bits=None):
    """Writes the frames of a dask array; returns the number of pages.

    An array made by kadrix.to_dask carries its recording along: its frame
    rate, mosaic phase, sample depth and per-frame records are written with
    the frames unless `fps`, `mosaic` or `bits` say otherwise (an array
    derived from it, sliced or computed, carries none of them: give them).
    Colour frames are red, green, blue, as to_dask gives them (rgb=False
    takes blue, green, red). What the format cannot keep raises before
    anything is written or is said as a warning, as kadrix.write does.

    A numbered name of a single-image format (out_%06d.png) is written by
    the workers, each chunk's files where the chunk is computed. A
    container format (.mrf, .mpt, ...) is written here by one writer in
    page order, the chunks computed `chunks_ahead` at a time in the cluster
    while the ones before are written; where the format's pages are encoded
    apart (MCF, MPG, compressed TIFF) the workers encode them too, and the
    writer stores the bytes they made: the file kadrix.write makes.
    """
    da = _dask_array()
    path = os.fspath(path)
    source = getattr(array, "kadrix_source", None)
    array = da.asarray(array)
    if array.ndim not in (3, 4) or (array.ndim == 4 and array.shape[3] not in (2, 3, 4)):
        raise ValueError("frames are an array (pages, h, w) or (pages, h, w, 2, 3 or 4), not %s" % (array.shape,))
    if array.shape[0] == 0:
        raise ValueError("no frames to write")
    options = {
        "fps": fps if fps is not None else (source.fps if source else 0.0),
        "mosaic": mosaic if mosaic is not None else (source.mosaic if source else None),
        "bits": bits if bits is not None else (source.bits if source else None),
        "rgb": rgb,
        "palette": source.palette if source else None,
    }
    if options["bits"] is not None and (options["bits"] <= 8 or options["bits"] == 16):
        options["bits"] = None  # the dtype's own depth (sub-byte indices come one a byte)
    # Whole frames in each chunk: a worker writes complete pages.
    array = array.rechunk({k: -1 for k in range(1, array.ndim)})
    if _single_image(path):
        if not _numbered(path):
            if array.shape[0] != 1:
                raise ValueError("%s holds one page per file: number the names (like out_%%06d.png)" % path)
            records = source.records(0, 1) if source else [None]
            write(path, array[0].compute(), metadata=records[0], **options)
            return 1
        offsets = np.cumsum((0,) + array.chunks[0][:-1])
        parts = [
            da.map_blocks(_write_pages, array.blocks[b], pattern=path, first=int(offsets[b]), options=options,
                          source=source, drop_axis=list(range(1, array.ndim)), chunks=((1,),), dtype=np.int64)
            for b in range(array.numblocks[0])
        ]
        written = int(da.concatenate(parts).sum().compute())
        replace_series_beyond(path, written)
        return written
    if _numbered(path):
        raise ValueError("%s: a numbered name is for single-image formats (png, tif, bmp, ...)" % path)
    import dask

    pages = array.shape[0]
    with Writer(path, count=pages, **options) as w:
        # What the frames are stored as, said once here; the tasks make the
        # pages (and encode them, where the format's pages are encoded
        # apart) with a copy of it, and this one writer stores them in order.
        w._pages.settle(array.shape[1:], array.dtype, source is not None)
        code = _current_convention()
        offsets = np.cumsum((0,) + array.chunks[0][:-1])
        tasks = [dask.delayed(_made_pages)(array.blocks[b], int(offsets[b]), w._pages, source, code)
                 for b in range(array.numblocks[0])]
        for b, made in enumerate(_InOrder(tasks, chunks_ahead)):
            for k, page in enumerate(made):
                if not w._append_made(page):
                    # Encoded under other settings than this process's (a
                    # playback rate, a compression): the rest of the chunk
                    # is made again here, from its frames.
                    first = int(offsets[b])
                    block = array.blocks[b].compute()
                    records = source.records(first + k, first + len(block)) if source else None
                    for j in range(k, len(block)):
                        w.append(block[j], metadata=records[j - k] if records else None)
                    break
    return pages


def _made_pages(block, first, maker, source, convention):
    """The pages of one chunk made (and encoded) where the chunk is computed."""
    records = source.records(first, first + block.shape[0]) if source is not None else None
    _gate.hold(convention)
    try:
        return [maker.encoded(block[k], records[k] if records else None, first + k) for k in range(block.shape[0])]
    finally:
        _gate.release()


class _InOrder:
    """The results of `tasks` in order, `ahead` of them computing at any time
    while the ones before are consumed."""

    def __init__(self, tasks, ahead):
        self._tasks = tasks
        self._ahead = max(1, ahead)

    def __iter__(self):
        import concurrent.futures

        import dask

        waiting = iter(self._tasks)
        with concurrent.futures.ThreadPoolExecutor(self._ahead) as pool:
            running = collections.deque(pool.submit(dask.compute, t) for t in itertools.islice(waiting, self._ahead))
            while running:
                ready = running.popleft().result()[0]
                for t in itertools.islice(waiting, 1):
                    running.append(pool.submit(dask.compute, t))
                yield ready


# -- per-frame records -----------------------------------------------------

def _irig_time(record):
    """The IRIG time of a record as a time stamp (the year from dateYear);
    None when its digits make no time."""
    days, hours, minutes, seconds = (record["irigDays"], record["irigHours"], record["irigMinutes"],
                                     record["irigSeconds"])
    digits = list(days) + list(hours) + list(minutes) + list(seconds)
    if any(d > 9 for d in digits):
        return None
    day = 100 * days[0] + 10 * days[1] + days[2]
    h, m, s = 10 * hours[0] + hours[1], 10 * minutes[0] + minutes[1], 10 * seconds[0] + seconds[1]
    year_bcd = record["dateYear"]
    year = 2000 + 10 * (year_bcd >> 4) + (year_bcd & 15)
    if not 1 <= day <= 366 or h > 23 or m > 59 or s > 60 or (year_bcd >> 4) > 9 or (year_bcd & 15) > 9:
        return None
    start = datetime.datetime(year, 1, 1)
    return start + datetime.timedelta(days=day - 1, hours=h, minutes=m, seconds=s,
                                      microseconds=record["irigMicroseconds"])


def _records(path, start, stop, convention, from_trigger=None):
    """The records of pages start..stop-1 as a pandas DataFrame; `from_trigger`
    the seconds from the trigger of these pages (read here when not given)."""
    pd = _pandas()
    _gate.hold(convention)
    try:
        with Recording(path) as rec:
            rows = [rec.metadata(p) for p in range(start, stop)]
            if from_trigger is None:
                from_trigger = rec.trigger_times()[1][start:stop]
    finally:
        _gate.release()
    index = pd.RangeIndex(start, stop, name="page")
    # A page without a record is a row of missing values.
    frame = pd.DataFrame([r if r is not None else {} for r in rows], index=index, columns=_columns())
    frame["irigTime"] = pd.to_datetime(pd.Series([_irig_time(r) if r else None for r in rows], index=index,
                                                 dtype=object))
    frame["elapsedTime"] = pd.to_timedelta(pd.Series(
        [datetime.timedelta(minutes=r["elapsedMinutes"], microseconds=r["elapsedMicroseconds"]) if r else None
         for r in rows], index=index, dtype=object))
    frame["from_trigger"] = pd.to_timedelta(pd.Series(np.asarray(from_trigger, dtype=float), index=index), unit="s")
    return frame


def _columns():
    """The fields of a record, in the order rec.metadata(i) gives them."""
    return list(record_to_dict(default_record()).keys())


def metadata_frame(path, dask=False, frames_per_partition=10000, convention=None):
    """The per-frame records of a recording, one row per page (index `page`).

    Columns are the record's fields by name, as rec.metadata(i) gives them
    (missing values on pages without a record), with `irigTime` (a time
    stamp; NaT where the IRIG digits make no time) and `elapsedTime` (a time
    span) and `from_trigger` (the time span from the trigger page, negative
    before it; NaT where unknown) beside them. With dask=True a dask
    DataFrame whose partitions of `frames_per_partition` pages are read by
    the workers.
    """
    path = os.fspath(path)
    code = _convention_code(convention)
    _gate.hold(code)
    try:
        with Recording(path) as rec:
            pages = len(rec)
            from_trigger = rec.trigger_times()[1]
    finally:
        _gate.release()
    if not dask:
        return _records(path, 0, pages, code, from_trigger)
    dd = _require("dask.dataframe", "dask python3-dask")
    from dask import delayed

    step = max(1, int(frames_per_partition))
    meta = _records(path, 0, min(1, pages), code, from_trigger[:1]).iloc[:0]
    parts = [delayed(_records)(path, s, min(pages, s + step), code, from_trigger[s:s + step])
             for s in range(0, pages, step)]
    divisions = list(range(0, pages, step)) + [pages - 1]
    return dd.from_delayed(parts, meta=meta, divisions=divisions)
