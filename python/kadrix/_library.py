"""Loading libKadrix.so.1 and declaring the plain-named entry points."""

import ctypes
import ctypes.util
import os
import threading

_HERE = os.path.dirname(os.path.abspath(__file__))


class Error(Exception):
    """A failed library call; `code` is the library's result code."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message

    def __reduce__(self):
        # Raised in a worker process, it reaches the client whole (errno too).
        return (self.__class__, (self.code, self.message), dict(self.__dict__))


class FormatError(Error):
    """-1: not this format, or no such data."""


class UnsupportedError(Error):
    """-2: the operation or type is not offered."""


class ReadError(Error):
    """-3: the file cannot be opened or read."""


class WriteError(Error):
    """-4: the file cannot be created or written. `errno` and `strerror` say
    what the system reported (None when it reported nothing)."""

    errno = None
    strerror = None


class HandleError(Error):
    """-5: unusable type, file that cannot be opened, or unreachable page."""


class ReadOnlyError(Error):
    """-10: the format cannot be written."""


_ERRORS = {
    -1: (FormatError, "not this format, or no such data"),
    -2: (UnsupportedError, "not supported"),
    -3: (ReadError, "cannot open or read"),
    -4: (WriteError, "cannot create or write"),
    -5: (HandleError, "cannot open, unusable type or unreachable page"),
    -10: (ReadOnlyError, "the format cannot be written"),
}


def refusal():
    """The library's words for what the calling thread's last call refused ("" when none)."""
    text = ctypes.create_string_buffer(1024)
    if GetGFileRefusal(text, len(text)) != 0:
        return ""
    return text.value.decode("utf-8", "replace")


def error(code, what):
    cls, words = _ERRORS.get(code, (Error, "failed"))
    return cls(code, "%s: %s (result %d)" % (what, refusal() or words, code))


def check(code, what):
    if code < 0:
        raise error(code, what)
    return code


class GFileInfo(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("bitsPerPixel", ctypes.c_uint32),
        ("colorFormat", ctypes.c_uint32),
        ("compression", ctypes.c_uint32),
        ("frameRate", ctypes.c_float),
        ("cameraModel", ctypes.c_uint32),
        ("cameraSerial", ctypes.c_uint32),
        ("bayer", ctypes.c_uint32),
        ("bayerPattern", ctypes.c_uint32),
        ("hasBorderData", ctypes.c_uint32),
    ]


class GFileFormat(ctypes.Structure):
    """One row of the library's table of formats (GetGFileFormat)."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("type", ctypes.c_int),
        ("ext", ctypes.c_char * 16),
        ("standardExts", ctypes.c_char * 48),
        ("hasClass", ctypes.c_int),
        ("supported", ctypes.c_int),
        ("multiPage", ctypes.c_int),
        ("writes", ctypes.c_uint),
        ("family", ctypes.c_int),
        ("records", ctypes.c_int),
        ("headerKeepsRate", ctypes.c_int),
        ("lossless", ctypes.c_int),
        ("pageCount", ctypes.c_int),
        ("recordFileFormat", ctypes.c_int),
        ("mosaicPhase", ctypes.c_int),
        ("mosaicPhases", ctypes.c_uint),
        ("greyDepths", ctypes.c_uint),
        ("paletteDepths", ctypes.c_uint),
        ("rgbDepths", ctypes.c_uint),
        ("greyAlphaDepths", ctypes.c_uint),
        ("rgbAlphaDepths", ctypes.c_uint),
        ("mosaicDepths", ctypes.c_uint),
        ("sniffed", ctypes.c_int),
        ("paletteColours", ctypes.c_int),
        ("pagesVary", ctypes.c_int),
    ]

    def __init__(self):
        super().__init__()
        self.size = ctypes.sizeof(self)


RGBQuad = ctypes.c_uint8 * 4
Palette = RGBQuad * 256
Record = ctypes.c_uint8 * 1024


def _candidates():
    env = os.environ.get("KADRIX_LIBRARY")
    if env:
        yield env
        return
    # The build tree beside this package (a source checkout), the system's
    # search path, then the usual install prefixes (make install puts the
    # library in PREFIX/lib, which the loader may not search).
    yield os.path.join(_HERE, "..", "..", "build", "libKadrix.so.1")
    yield "libKadrix.so.1"
    found = ctypes.util.find_library("Kadrix")
    if found:
        yield found
    for prefix in ("/usr/local", "/opt/kadrix", "/usr"):
        for libdir in ("lib", "lib64", "lib/x86_64-linux-gnu"):
            yield os.path.join(prefix, libdir, "libKadrix.so.1")


def _load():
    last = None
    for path in _candidates():
        try:
            # errno is kept per call: a failed write says the system's reason.
            return ctypes.CDLL(path, use_errno=True)
        except OSError as exc:
            last = exc
    raise ImportError("cannot load libKadrix.so.1 (set KADRIX_LIBRARY to its path): %s" % last)


lib = _load()

_P = ctypes.c_void_p
_S = ctypes.c_char_p
_I = ctypes.c_int
_IP = ctypes.POINTER(ctypes.c_int)
_U8P = ctypes.POINTER(ctypes.c_uint8)


# The package's convention, for its own calls only: every call goes out with
# it set as the calling thread's convention (SetGFileThreadConvention) and the
# thread's setting restored after, so a host program that imports the package
# keeps its own convention for its own calls. A thread may choose another one
# for a while (push_convention, as the dask chunks do).
CONVENTIONS = {"legacy": 0, "standard": 1}
_package_convention = CONVENTIONS["standard"]
_thread = threading.local()


def _raw(name, args, mangled=None, restype=_I):
    fn = getattr(lib, mangled or name)
    fn.argtypes = args
    fn.restype = restype
    return fn


_SetThreadConvention = _raw("SetGFileThreadConvention", [_I])
_GetThreadConvention = _raw("GetGFileThreadConvention", [])


def _convention_now():
    codes = getattr(_thread, "codes", None)
    return codes[-1] if codes else _package_convention


def _declare(name, args, mangled=None, restype=_I):
    fn = _raw(name, args, mangled, restype)
    get_thread, set_thread, local = _GetThreadConvention, _SetThreadConvention, _thread

    def call(*a):
        # _convention_now() written out: this runs on every call.
        codes = getattr(local, "codes", None)
        before = get_thread()
        set_thread(codes[-1] if codes else _package_convention)
        try:
            return fn(*a)
        finally:
            set_thread(before)

    call.__name__ = name
    return call


_ExchangeRedBlue = _raw("ExchangeGFileRedBlue", [_P, _P, ctypes.c_size_t, _I, _I])


def exchange_red_blue(frame, out=None):
    """`frame` (..., 3 or 4) of uint8 or uint16 with its first and third
    channels exchanged, in one pass by the library: into `out` (`frame`
    itself for in place), or into a new array."""
    import numpy as np
    if out is None:
        out = np.empty(frame.shape, frame.dtype)
    if (frame.dtype not in (np.uint8, np.uint16) or frame.shape[-1] not in (3, 4) or
            not frame.flags.c_contiguous or not out.flags.c_contiguous or out.shape != frame.shape):
        order = [2, 1, 0, 3][:frame.shape[-1]]
        out[...] = frame[..., order]
        return out
    channels = frame.shape[-1]
    rc = _ExchangeRedBlue(frame.ctypes.data, out.ctypes.data, frame.size // channels, channels, frame.itemsize)
    if rc != 0:
        raise error(rc, "exchanging red and blue")
    return out


def push_convention(code):
    """Makes `code` the convention of this thread's package calls until pop_convention."""
    if code not in CONVENTIONS.values():
        raise ValueError("convention code must be one of %s, not %r" % (sorted(CONVENTIONS.values()), code))
    if not hasattr(_thread, "codes"):
        _thread.codes = []
    _thread.codes.append(code)


def pop_convention():
    _thread.codes.pop()


def convention_code():
    """The code of the convention this thread's package calls use."""
    return _convention_now()


GetGFileType = _declare("GetGFileType", [_S])
GetExtFromGFileType = _declare("GetExtFromGFileType", [_I, ctypes.c_char_p])
IsGFileTypeSupported = _declare("IsGFileTypeSupported", [_I])
GetGFileFormat = _declare("GetGFileFormat", [_I, ctypes.POINTER(GFileFormat)])
SetGFileConvention = _declare("SetGFileConvention", [_I])
GetGFileConvention = _declare("GetGFileConvention", [])
OpenGFile = _declare("OpenGFile", [_S, ctypes.POINTER(_P)])
OpenGFileStream = _declare("OpenGFileStream", [_S, _I, ctypes.POINTER(_P)])
CloseGFile = _declare("CloseGFile", [_P])
ReadGFilePage = _declare("ReadGFilePage", [_P, _I, _I, _I, _P, _P])
WriteGFilePage = _declare("WriteGFilePage", [_P, _I, _I, ctypes.POINTER(GFileInfo), _P, _P, _P])
IsGFilePageEncodingSupported = _declare("IsGFilePageEncodingSupported", [_I])
EncodeGFilePage = _declare("EncodeGFilePage", [_I, ctypes.POINTER(GFileInfo), _P, ctypes.POINTER(_P)])
FreeGFileEncodedPage = _declare("FreeGFileEncodedPage", [_P], restype=None)
SaveGFileEncodedPage = _declare("SaveGFileEncodedPage", [_P, _P, ctypes.c_longlong], restype=ctypes.c_longlong)
LoadGFileEncodedPage = _declare("LoadGFileEncodedPage", [_P, ctypes.c_longlong, ctypes.POINTER(_P)])
WriteGFileEncodedPage = _declare("WriteGFileEncodedPage", [_P, _I, _I, ctypes.POINTER(GFileInfo), _P, _P, _P])
ReadGFile = _declare("ReadGFile", [_S, _I, _I, _I, _P, _P])
ReadGFileHeader = _declare("ReadGFileHeader", [_S, ctypes.POINTER(GFileInfo)])
ReadGFileHeaderAndPalette = _declare("ReadGFileHeaderAndPalette", [_S, ctypes.POINTER(GFileInfo), _P])
ReadGFileTag = _declare("ReadGFileTag", [_S, _I, _IP])
ReadGFileExtraData = _declare("ReadGFileExtraData", [_S, _I, _P])
ReadGFilePagesNumber = _declare("ReadGFilePagesNumber", [_S, _IP])
ReadGFilePageHeader = _declare("ReadGFilePageHeader", [_P, _I, ctypes.POINTER(GFileInfo), _P])
WriteGFileTag = _declare("WriteGFileTag", [_S, _I, _I])
SetGFileSyncInterval = _declare("SetGFileSyncInterval", [_I])
GetGFileSyncInterval = _declare("GetGFileSyncInterval", [])
SetGFilePngCompression = _declare("SetGFilePngCompression", [_I])
SetGFileVideoDurability = _declare("SetGFileVideoDurability", [_I])
GetGFileVideoDurability = _declare("GetGFileVideoDurability", [])
GetGFileCompanion = _declare("GetGFileCompanion", [_S, _I, ctypes.c_char_p, _I])
GetGFileRefusal = _declare("GetGFileRefusal", [ctypes.c_char_p, _I])
CheckGFilePages = _declare("CheckGFilePages", [_S, _IP, _IP])
RepairGFilePages = _declare("RepairGFilePages", [_S, _IP, _IP])
class VideoSettings(ctypes.Structure):
    """GFILE_VIDEO_SETTINGS: how video files are written from now on."""
    _fields_ = [("size", ctypes.c_uint32), ("playbackRate", ctypes.c_float), ("crf", ctypes.c_int),
                ("preset", ctypes.c_char * 16), ("chroma", ctypes.c_int), ("bitDepth", ctypes.c_int),
                ("aviCodec", ctypes.c_int), ("threads", ctypes.c_int)]


SetGVideoSettings = _declare("SetGVideoSettings", [ctypes.POINTER(VideoSettings)])
GetGVideoSettings = _declare("GetGVideoSettings", [ctypes.POINTER(VideoSettings)])
IsGVideoAvailable = _declare("IsGVideoAvailable", [])
GetGVideoFrameTime = _declare("GetGVideoFrameTime", [_P, _I, ctypes.POINTER(ctypes.c_double)])


class FrameLayout(ctypes.Structure):
    """Where the pages of a recording lie in its file (GetGFileFrameLayout)."""
    _fields_ = [("first", ctypes.c_longlong), ("stride", ctypes.c_longlong), ("frameBytes", ctypes.c_longlong),
                ("pages", ctypes.c_int)]


GetGFileFrameLayout = _declare("GetGFileFrameLayout", [_S, ctypes.POINTER(FrameLayout)])
GetGFilePartName = _declare("GetGFilePartName", [_S, _I, ctypes.c_char_p, _I])
GetGTriggerTimes = _declare("GetGTriggerTimes", [_P, _I, ctypes.c_double, _IP, _P])
ConvertNameToDSC = lib._Z16ConvertNameToDSCPKcPc
ConvertNameToDSC.argtypes = [_S, ctypes.c_char_p]
ConvertNameToDSC.restype = _P

# Record helpers are C++ functions, exported under their mangled names.
SetDefaultBorder = _declare("SetDefaultBorder", [_P, _I], "_Z16SetDefaultBorderP11BORDER_DATAi")
SetFrameBorder = _declare("SetFrameBorder", [_P, ctypes.POINTER(GFileInfo), _I],
                          "_Z14SetFrameBorderP11BORDER_DATAPK11_GFILE_INFOi")
SetPageBorder = _declare("SetPageBorder", [_P, ctypes.POINTER(GFileInfo), _I, _I, _P],
                         "_Z13SetPageBorderP11BORDER_DATAPK11_GFILE_INFOiiPKS_")
ChangeBorderEndianess = _declare("ChangeBorderEndianess", [_P], "_Z21ChangeBorderEndianessP11BORDER_DATA")
ExtractIRIGTimeText = _declare("ExtractIRIGTime", [_P, ctypes.c_char_p, _I], "_Z15ExtractIRIGTimeP11BORDER_DATAPci")
ExtractIRIGDateText = _declare("ExtractIRIGDate", [_P, ctypes.c_char_p, _I], "_Z15ExtractIRIGDateP11BORDER_DATAPci")


def parts_of(path):
    """The part files of a recording split into parts (run.mpt: run.00.mpt,
    ...); empty when the path is a file of its own or has none."""
    parts, name = [], ctypes.create_string_buffer(4096)
    while GetGFilePartName(encode_path(path), len(parts), name, len(name)) == 0:
        parts.append(os.fsdecode(name.value))
    return parts


_format_rows = {}  # per convention: the table does not change while the library is loaded


def formats():
    """The rows of the library's table of formats, in its order (copies:
    the caller may change them)."""
    code = convention_code()
    rows = _format_rows.get(code)
    if rows is None:
        rows = []
        while True:
            row = GFileFormat()
            if GetGFileFormat(len(rows), ctypes.byref(row)) != 0:
                break
            rows.append(row)
        _format_rows[code] = rows
    return [GFileFormat.from_buffer_copy(row) for row in rows]


def format_of(type_code):
    """The row of a type code, or None for an unknown one."""
    for row in formats():
        if row.type == type_code:
            return row
    return None


def companions(path):
    """The files beside `path` that belong to the recording it names (sidecar, descriptor, parts)."""
    out, name = [], ctypes.create_string_buffer(4096)
    while GetGFileCompanion(encode_path(path), len(out), name, len(name)) == 0:
        out.append(os.fsdecode(name.value))
    return out


def multi_page(file_type):
    """Whether a file of this type holds every page, in the convention in
    force (a ".tif" is a stack in the standard one, one page in the legacy)."""
    row = format_of(file_type)
    return row is not None and bool(row.multiPage)


# Where a type keeps its per-frame records (GFileFormat.records) and what
# keeps its page count (GFileFormat.pageCount).
RECORDS_SIDECAR = 2
RECORDS_IN_FRAME = 3
COUNT_DESCRIPTOR = 2


def records_in_frame(type_code):
    """True for types that keep the record inside each frame, in the camera's
    byte order, and take the image size, sensor type and rate from it."""
    row = format_of(type_code)
    return row is not None and row.records == RECORDS_IN_FRAME


def set_convention(name):
    """Chooses how standard formats are read and written by this package's
    calls, in every thread: "standard" (the package's default) follows the
    format standards, "legacy" keeps the layouts of the camera's stored files.
    The library's process-wide default, which other code in the process goes
    by, is left as it is."""
    global _package_convention
    if name not in CONVENTIONS:
        raise ValueError("convention must be one of %s, not %r" % (sorted(CONVENTIONS), name))
    _package_convention = CONVENTIONS[name]


def get_convention():
    """"standard" or "legacy": the convention of the package's calls."""
    code = _package_convention
    return next(name for name, value in CONVENTIONS.items() if value == code)


def encode_path(path):
    return os.fsencode(os.fspath(path))
