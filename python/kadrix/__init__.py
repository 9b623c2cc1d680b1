"""Recordings of high-speed cameras as numpy frames, through libKadrix.so.1.

    import kadrix
    rec = kadrix.open("run.mrf")
    rec.info, len(rec), rec.shape, rec.dtype, rec.fps
    frame = rec[1000]            # numpy array, read on demand
    rec.metadata(1000)           # the frame's camera record as a dictionary
    kadrix.write("out.png", frame)

The package reads and writes the standard formats as the format standards
say; kadrix.set_convention("legacy") selects the layouts of the camera's
stored files instead (docs/CONVENTIONS.md lists what differs).
"""

from ._library import Error, FormatError, UnsupportedError, ReadError, WriteError, HandleError, ReadOnlyError
from .recording import Recording, open, write, file_type, writable
from .metadata import RECORD_FIELDS, default_record
from ._library import set_convention, get_convention

__all__ = [
    "Error", "FormatError", "UnsupportedError", "ReadError", "WriteError", "HandleError", "ReadOnlyError",
    "Recording", "open", "write", "file_type", "writable", "RECORD_FIELDS", "default_record",
    "set_convention", "get_convention",
]
