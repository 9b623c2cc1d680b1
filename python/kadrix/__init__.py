"""Recordings of high-speed cameras as numpy frames, through libKadrix.so.1.

    import kadrix
    rec = kadrix.open("run.mrf")
    rec.info, len(rec), rec.shape, rec.dtype, rec.fps
    frame = rec[1000]            # numpy array, read on demand (colour in RGB order)
    rec.metadata(1000)           # the frame's camera record as a dictionary, or None
    kadrix.write("out.png", frame)
    stack = kadrix.imread("run.mrf", index=slice(0, 10))
    kadrix.imwrite("out.tif", stack[0])
    with kadrix.Writer("out.mrf", fps=1000) as w:   # frame by frame, constant memory
        w.append(frame, metadata={"exposure": 500})

The package reads and writes the standard formats as the format standards
say; kadrix.set_convention("legacy") selects the layouts of the camera's
stored files instead (docs/CONVENTIONS.md lists what differs).

With dask (optional): rec.to_dask(), kadrix.to_dask(path), kadrix.write_dask(path, array);
with pandas: kadrix.metadata_frame(path) (dask=True for a dask DataFrame).
"""

from ._library import Error, FormatError, UnsupportedError, ReadError, WriteError, HandleError, ReadOnlyError
from .recording import Recording, open, write, imread, imwrite, file_type, writable
from .writer import Writer, set_sync_interval, set_png_compression, set_video_durability, set_video_settings, video_settings
from .metadata import RECORD_FIELDS, default_record
from ._library import set_convention, get_convention
from ._dask import to_dask, write_dask, metadata_frame

__all__ = [
    "Error", "FormatError", "UnsupportedError", "ReadError", "WriteError", "HandleError", "ReadOnlyError",
    "Recording", "Writer", "set_sync_interval", "set_png_compression", "set_video_durability", "set_video_settings", "video_settings", "open", "write", "imread", "imwrite", "file_type", "writable",
    "RECORD_FIELDS", "default_record",
    "set_convention", "get_convention", "to_dask", "write_dask", "metadata_frame",
]
