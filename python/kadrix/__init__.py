"""Recordings of high-speed cameras as numpy frames, through libKadrix.so.1.

    import kadrix
    rec = kadrix.open("run.mrf")
    rec.info, len(rec), rec.shape, rec.dtype, rec.fps
    frame = rec[1000]            # numpy array, read on demand
    rec.metadata(1000)           # the frame's camera record as a dictionary
    kadrix.write("out.png", frame)

With dask (optional): rec.to_dask(), kadrix.to_dask(path), kadrix.write_dask(path, array);
with pandas: kadrix.metadata_frame(path) (dask=True for a dask DataFrame).
"""

from ._library import Error, FormatError, UnsupportedError, ReadError, WriteError, HandleError, ReadOnlyError
from .recording import Recording, open, write, file_type, writable
from .metadata import RECORD_FIELDS, default_record
from ._dask import to_dask, write_dask, metadata_frame

__all__ = [
    "Error", "FormatError", "UnsupportedError", "ReadError", "WriteError", "HandleError", "ReadOnlyError",
    "Recording", "open", "write", "file_type", "writable", "RECORD_FIELDS", "default_record",
    "to_dask", "write_dask", "metadata_frame",
]
