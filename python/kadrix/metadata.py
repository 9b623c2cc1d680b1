"""The 1024-byte per-frame camera record as a dictionary of named fields."""

import ctypes
import struct

from . import _library as L

# (name, offset, struct code, count); the record is little-endian and packed.
# Character fields have code "s" and count = their size in bytes.
RECORD_FIELDS = [
    ("signature", 0, "s", 8),
    ("sensorType", 8, "B", 1),
    ("sessionId", 9, "B", 1),
    ("cameraId", 10, "B", 1),
    ("frameRateIndex", 11, "B", 1),
    ("reserved12", 12, "B", 1),
    ("recordMode", 13, "B", 1),
    ("whiteBalance", 14, "B", 1),
    ("reserved15", 15, "B", 1),
    ("reserved16", 16, "B", 1),
    ("irigPresent", 17, "B", 1),
    ("whiteBalanceRed", 18, "f", 1),
    ("whiteBalanceGreen", 22, "f", 1),
    ("whiteBalanceBlue", 26, "f", 1),
    ("frameNumber", 30, "H", 1),
    ("triggerFrame", 32, "B", 1),
    ("timeSeconds", 33, "B", 1),
    ("timeMinutes", 34, "B", 1),
    ("timeHours", 35, "B", 1),
    ("dateDay", 36, "B", 1),
    ("dateMonth", 37, "B", 1),
    ("dateYear", 38, "B", 1),
    ("irigDays", 39, "B", 3),
    ("irigHours", 42, "B", 2),
    ("irigMinutes", 44, "B", 2),
    ("irigSeconds", 46, "B", 2),
    ("irigMicroseconds", 48, "I", 1),
    ("elapsedMinutes", 52, "H", 1),
    ("elapsedMicroseconds", 54, "I", 1),
    ("reservedWords", 58, "H", 30),
    ("reserved118", 118, "B", 1),
    ("exposure", 119, "I", 1),
    ("temperature", 123, "i", 1),
    ("reserved127", 127, "B", 1),
    ("cameraName", 128, "s", 51),
    ("sessionName", 179, "s", 51),
    ("bayerPattern", 230, "B", 1),
    ("serialNumber", 231, "I", 1),
    ("frameWidth", 235, "H", 1),
    ("frameHeight", 237, "H", 1),
    ("flags", 239, "I", 1),
    ("reserved243", 243, "B", 1),
    ("colorMatrix", 244, "I", 9),
    ("reserved280", 280, "I", 1),
    ("reserved284", 284, "I", 1),
    ("fileFormat", 288, "B", 1),
    ("imageWidth", 289, "H", 1),
    ("imageHeight", 291, "H", 1),
    ("reserved293", 293, "H", 1),
    ("reserved295", 295, "H", 1),
    ("reserved297", 297, "B", 2),
    ("reserved299", 299, "H", 1),
    ("reserved301", 301, "H", 1),
    ("lut", 303, "H", 256),
    ("frameRate", 815, "I", 1),
    ("opaqueArea", 819, "B", 32),
    ("reserved851", 851, "H", 1),
    ("reserved853", 853, "B", 1),
    ("reserved854", 854, "I", 1),
    ("reserved858", 858, "I", 1),
    ("vorlekFields", 862, "B", 6),
    ("reservedTail", 868, "B", 152),
    ("endMarker", 1020, "s", 4),
]

_BY_NAME = {f[0]: f for f in RECORD_FIELDS}


def _format(code, count):
    return "<%d%s" % (count, code) if code == "s" else "<%d%s" % (count, code)


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def record_to_dict(raw):
    """Decodes 1024 bytes into {field: value}; arrays become lists, texts str."""
    raw = bytes(raw)
    out = {}
    for name, offset, code, count in RECORD_FIELDS:
        values = struct.unpack_from(_format(code, count), raw, offset)
        if code == "s":
            out[name] = _text(values[0])
        elif count == 1:
            out[name] = values[0]
        else:
            out[name] = list(values)
    buf = L.Record.from_buffer_copy(raw)
    text = ctypes.create_string_buffer(32)
    L.ExtractIRIGTimeText(ctypes.addressof(buf), text, len(text))
    out["irigTimeText"] = text.value.decode("latin-1")
    L.ExtractIRIGDateText(ctypes.addressof(buf), text, len(text))
    # The library's date text opens with a parenthesis of its own: dd/mm/yy as the tool prints it.
    out["irigDateText"] = text.value.decode("latin-1").lstrip("(")
    return out


def default_record():
    """The library's default record (current signature) as 1024 bytes."""
    buf = L.Record()
    L.SetDefaultBorder(ctypes.addressof(buf), 0)
    return bytes(buf)


def dict_to_record(fields, base=None):
    """Builds 1024 bytes from a dictionary; fields not given keep those of
    `base` (1024 bytes), or of the default record."""
    raw = bytearray(base if base is not None else default_record())
    for name, value in fields.items():
        if name in ("irigTimeText", "irigDateText"):
            continue  # derived, not stored
        if name not in _BY_NAME:
            raise KeyError("no record field named %r" % name)
        _, offset, code, count = _BY_NAME[name]
        if code == "s":
            data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
            if len(data) >= count and name != "signature" and name != "endMarker":
                raise ValueError("%s holds at most %d characters" % (name, count - 1))
            data = data[:count].ljust(count, b"\0")
            raw[offset:offset + count] = data
        elif count == 1:
            struct.pack_into(_format(code, 1), raw, offset, value)
        else:
            values = list(value)
            if len(values) != count:
                raise ValueError("%s has %d elements" % (name, count))
            struct.pack_into(_format(code, count), raw, offset, *values)
    return bytes(raw)
