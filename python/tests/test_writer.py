"""The streaming writer: constant memory, a recording closed properly on an
exception or Ctrl-C, file-system errors with the system's reason, numbered
names that write one file per frame."""

import ctypes
import errno
import os
import signal
import subprocess
import sys
import textwrap
import tracemalloc
import warnings

import numpy as np
import pytest

import kadrix
from kadrix import _library as L


def frame(k, shape=(32, 48)):
    return (np.arange(shape[0] * shape[1], dtype=np.uint32).reshape(shape) * 7 + k * 13).astype(np.uint8)


def counts(path):
    counted, whole = ctypes.c_int(), ctypes.c_int()
    assert L.CheckGFilePages(L.encode_path(path), ctypes.byref(counted), ctypes.byref(whole)) == 0
    return counted.value, whole.value


# Every multi-page format that writes 8-bit grey exactly.
MULTI_PAGE = [f.ext.decode() for f in L.formats() if f.multiPage and f.writes & 1 and f.lossless]


@pytest.mark.parametrize("ext", MULTI_PAGE)
def test_streamed_frames_read_back_with_their_records(tmp_path, ext):
    path = tmp_path / ("run." + ext)
    with kadrix.Writer(path, fps=500) as w:  # no count: the length is not known in advance
        for k in range(7):
            w.append(frame(k), metadata={"frameNumber": k, "exposure": 100 + k})
    assert w.frames == 7
    with kadrix.open(path) as rec:
        assert len(rec) == 7
        for k in range(7):
            assert np.array_equal(rec[k], frame(k))
            assert rec.metadata(k)["exposure"] == 100 + k
    counted, whole = ctypes.c_int(), ctypes.c_int()
    if L.CheckGFilePages(L.encode_path(path), ctypes.byref(counted), ctypes.byref(whole)) == 0:
        assert (counted.value, whole.value) == (7, 7)


def test_sync_interval_is_a_choice_of_the_caller(tmp_path):
    kadrix.set_sync_interval(2)
    try:
        kadrix.write(tmp_path / "synced.mrf", [frame(k) for k in range(5)])
    finally:
        kadrix.set_sync_interval(0)
    assert counts(tmp_path / "synced.mrf") == (5, 5)
    with pytest.raises(kadrix.HandleError):
        kadrix.set_sync_interval(-1)


def test_write_holds_one_frame_at_a_time():
    shape = (256, 256)
    tracemalloc.start()
    try:
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            kadrix.write(os.path.join(d, "run.mrf"), (frame(k, shape) for k in range(64)), fps=100)
            _, peak = tracemalloc.get_traced_memory()
            assert len(kadrix.open(os.path.join(d, "run.mrf"))) == 64
    finally:
        tracemalloc.stop()
    # 64 frames are 4 MiB; a streaming writer holds a few frames' worth (the
    # generator's scratch included), however many frames there are.
    assert peak < 16 * shape[0] * shape[1], peak


@pytest.mark.parametrize("ext", ["mrf", "t2c", "bld"])
@pytest.mark.parametrize("stop", [KeyboardInterrupt, RuntimeError])
def test_an_exception_closes_the_recording_properly(tmp_path, ext, stop):
    path = tmp_path / ("run." + ext)
    with pytest.raises(stop):
        with kadrix.Writer(path, fps=100) as w:
            for k in range(5):
                w.append(frame(k))
            raise stop()
    assert counts(path) == (5, 5)
    with kadrix.open(path) as rec:
        assert len(rec) == 5 and np.array_equal(rec[4], frame(4))


def test_ctrl_c_in_a_writing_process_keeps_every_frame_appended(tmp_path):
    path = tmp_path / "run.t2c"
    script = textwrap.dedent("""
        import sys, numpy as np
        sys.path.insert(0, %r)
        import kadrix
        with kadrix.Writer(sys.argv[1], fps=100) as w:
            k = 0
            while True:
                w.append(np.full((32, 48), k %% 251, np.uint8))
                k += 1
                print(k, flush=True)
    """ % os.path.join(os.path.dirname(__file__), ".."))
    child = subprocess.Popen([sys.executable, "-c", script, str(path)], stdout=subprocess.PIPE, text=True,
                             stderr=subprocess.PIPE)
    appended = 0
    for line in child.stdout:
        appended = int(line)
        if appended == 40:
            child.send_signal(signal.SIGINT)
            break
    for line in child.stdout:  # frames appended before the signal landed
        appended = int(line)
    child.wait(timeout=30)
    assert "KeyboardInterrupt" in child.stderr.read()
    counted, whole = counts(path)
    assert counted == whole >= appended >= 40
    with kadrix.open(path) as rec:
        assert [int(rec[k][0, 0]) for k in range(appended)] == [k % 251 for k in range(appended)]


def test_full_device_raises_write_error_with_errno_and_removes_the_files(tmp_path):
    path = tmp_path / "full.mrf"
    os.symlink("/dev/full", path)
    with pytest.raises(kadrix.WriteError) as caught:
        with kadrix.Writer(path, fps=100) as w:
            for k in range(3):
                w.append(frame(k), metadata={"frameNumber": k})
    assert caught.value.errno == errno.ENOSPC
    assert "No space left on device" in str(caught.value)
    assert "nothing was written" in str(caught.value)
    assert not os.path.lexists(str(path) + ".extra.bin")


@pytest.mark.parametrize("name", ["cut.mrf", "cut.mcf", "cut.bld", "cut.mpt", "cut.t2c"])
def test_a_failed_write_keeps_the_frames_written_before_closed_properly(tmp_path, name):
    # A file-size limit stands for a full disk at a frame in the middle.
    script = textwrap.dedent("""
        import resource, signal, sys
        import numpy as np, kadrix
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (40000, 40000))
        path = sys.argv[1]
        try:
            with kadrix.Writer(path, fps=100) as w:
                for k in range(200):
                    w.append(np.full((32, 48), k, np.uint8), metadata={"frameNumber": k, "exposure": 100 + k})
        except kadrix.WriteError as exc:
            print(w.frames)
            print(exc)
    """)
    path = str(tmp_path / name)
    run = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), "..")))
    assert run.returncode == 0, run.stderr
    written, message = run.stdout.splitlines()[:2]
    written = int(written)
    assert 5 < written < 200
    with kadrix.open(path) as rec:
        # A frame whose record found no room may be there beside them.
        assert written <= len(rec) <= written + 1
        assert "%s keeps frames 0 to %d, closed properly" % (path, len(rec) - 1) in message
        assert [int(rec[k][0, 0]) for k in range(written)] == list(range(written))
        assert rec.metadata(written - 1)["exposure"] == 100 + written - 1


# Frames a format's writer does not keep are refused before a byte is
# written, as the tool refuses them.
@pytest.mark.parametrize("name,data", [
    ("a.t2c", np.zeros((2, 16, 16), np.uint16)),
    ("a.t2c", np.zeros((2, 16, 16, 3), np.uint8)),
    ("a.tp2", np.zeros((16, 16), np.uint16)),
    ("a.fba", np.zeros((16, 16, 3), np.uint8)),
    ("a.fba", np.zeros((16, 16), np.uint16)),
    ("a.bld", np.zeros((2, 16, 16), np.uint16)),
    ("a.jpg", np.zeros((16, 16), np.uint16)),
])
def test_frames_the_format_does_not_keep_are_refused_before_writing(tmp_path, name, data):
    with pytest.raises(kadrix.UnsupportedError, match="does not hold"):
        kadrix.write(tmp_path / name, data)
    assert os.listdir(tmp_path) == []


# A recording written over an older one keeps nothing of it: not its
# records, not its descriptor, not its page count.
@pytest.mark.parametrize("ext", MULTI_PAGE)
@pytest.mark.parametrize("records", [True, False])
def test_overwriting_keeps_nothing_of_the_old_recording(tmp_path, ext, records):
    path = tmp_path / ("side." + ext)
    kadrix.write(path, [frame(50 + k) for k in range(10)], metadata=[{"exposure": 900 + k} for k in range(10)])
    new_meta = [{"exposure": 5000 + k} for k in range(3)] if records else None
    kadrix.write(path, [frame(k) for k in range(3)], metadata=new_meta)
    with kadrix.open(path) as rec:
        assert len(rec) == 3
        for k in range(3):
            np.testing.assert_array_equal(rec[k], frame(k))
            meta = rec.metadata(k)
            if records or ext in ("t2c",):
                assert meta is not None and meta["exposure"] != 900 + k
            else:
                assert meta is None
    assert [n for n in os.listdir(tmp_path) if "kadrix" in n] == []


# A numbered series written over a longer one is the series read back: the
# old files that go on from its last number are removed, with a warning.
@pytest.mark.parametrize("road", ["write", "Writer"])
def test_a_series_over_a_longer_one_reads_back_as_written(tmp_path, road):
    pattern = str(tmp_path / "f_%03d.png")
    kadrix.write(pattern, [frame(50 + k) for k in range(10)])
    with pytest.warns(UserWarning, match=r"removed .*f_004.png to .*f_009.png \(6 files\), left by an earlier series"):
        if road == "write":
            kadrix.write(pattern, [frame(k) for k in range(4)])
        else:
            with kadrix.Writer(pattern) as w:
                for k in range(4):
                    w.append(frame(k))
    assert sorted(os.listdir(tmp_path)) == ["f_%03d.png" % k for k in range(4)]
    with kadrix.open(pattern) as rec:
        assert len(rec) == 4
        np.testing.assert_array_equal(rec[3], frame(3))


# A recording cut short (a copy that stopped) opens with its whole pages and
# a warning that names the missing ones; a whole one opens without a word.
@pytest.mark.parametrize("ext", ["mrf", "mpt"])
def test_a_recording_cut_short_says_so_on_opening(tmp_path, ext):
    path = tmp_path / ("cut." + ext)
    kadrix.write(path, [frame(k) for k in range(5)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with kadrix.open(path) as rec:
            assert len(rec) == 5
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 40)
    with pytest.warns(UserWarning, match=r"cut\.%s: incomplete: 5 pages counted, the file holds 4 whole pages" % ext):
        rec = kadrix.open(path)
    with rec:
        assert len(rec) == 4
        np.testing.assert_array_equal(rec[3], frame(3))


def test_a_second_writer_on_one_path_is_refused_naming_it(tmp_path):
    path = tmp_path / "rec.mrf"
    with kadrix.Writer(path) as first:
        first.append(frame(0))
        with pytest.raises(kadrix.WriteError, match="rec.mrf.*another writer has this recording open"):
            kadrix.write(path, [frame(9)])
        with kadrix.open(path) as rec:  # readers are not held up
            np.testing.assert_array_equal(rec[0], frame(0))
        first.append(frame(1))
    with kadrix.open(path) as rec:
        assert len(rec) == 2
        np.testing.assert_array_equal(rec[1], frame(1))


def test_read_only_folder_raises_write_error(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes into read-only folders; the read-only file system is tested in C++")
    os.chmod(tmp_path, 0o500)
    try:
        with pytest.raises(kadrix.WriteError) as caught:
            kadrix.write(tmp_path / "ro.mrf", [frame(0)])
        assert caught.value.errno == errno.EACCES
    finally:
        os.chmod(tmp_path, 0o700)


def test_numbered_name_writes_one_file_per_frame(tmp_path):
    kadrix.write(tmp_path / "md_%06d.tif", [frame(k) for k in range(3)], metadata=[{"frameNumber": k} for k in range(3)])
    names = sorted(os.listdir(tmp_path))
    assert names == ["md_000000.tif", "md_000001.tif", "md_000002.tif"]
    for k in range(3):
        with kadrix.open(tmp_path / names[k]) as rec:
            assert len(rec) == 1 and np.array_equal(rec[0], frame(k))
            assert rec.metadata(0)["frameNumber"] == k
    # A single-image name without a number holds one frame only.
    with pytest.raises(ValueError, match="one frame per file"):
        kadrix.write(tmp_path / "one.png", [frame(0), frame(1)])
