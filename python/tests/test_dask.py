"""Recordings as dask arrays and frames, computed on a local cluster of
worker processes on the loopback interface."""

import os
import subprocess
import sys

import numpy as np
import pytest

import kadrix

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")

PAGES = 2000


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=40)
    c = distributed.Client(cluster)
    try:
        yield c
    finally:
        c.close()
        cluster.close()


def _frames(colour=False):
    rng = np.random.default_rng(18)
    shape = (PAGES, 16, 32, 3) if colour else (PAGES, 16, 32)
    return rng.integers(0, 256, shape, dtype=np.uint8)


def _records():
    return [{"frameNumber": k % 65536, "exposure": 500 + k, "elapsedMinutes": k // 600,
             "elapsedMicroseconds": (k % 600) * 100000, "irigDays": [0, 4, 5], "irigHours": [1, 4],
             "irigMinutes": [3, 5], "irigSeconds": [0, k % 10], "irigMicroseconds": k, "dateYear": 0x12}
            for k in range(PAGES)]


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    d = tmp_path_factory.mktemp("dask")
    out = {}
    for ext, colour in (("mrf", False), ("mcf", True), ("mpg", False)):
        path = str(d / ("run." + ext))
        kadrix.write(path, _frames(colour), fps=1000.0, metadata=_records())
        out[ext] = path
    return out


@pytest.mark.parametrize("ext", ["mrf", "mcf", "mpg"])
def test_mean_frame_on_the_cluster_equals_numpy(client, recordings, ext):
    rec = kadrix.open(recordings[ext])
    arr = rec.to_dask(frames_per_chunk=150)
    assert arr.shape == rec.shape and arr.dtype == rec.dtype
    assert arr.numblocks[0] == -(-PAGES // 150)
    # The graph carries the path, the page range and the convention only.
    for task in dict(arr.__dask_graph__()).values():
        assert [type(a) for a in task[1:]] == [str, int, int, int]
    expected = rec[:].mean(axis=0)
    got = client.compute(arr.mean(axis=0)).result()
    np.testing.assert_array_equal(got, expected)
    assert np.array_equal(kadrix.to_dask(recordings[ext])[1234].compute(), rec[1234])


def test_a_chunk_that_fails_raises_the_library_error_in_the_client(client, recordings, tmp_path):
    path = str(tmp_path / "cut.mrf")
    with open(recordings["mrf"], "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data)
    arr = kadrix.to_dask(path, frames_per_chunk=500)
    with open(path, "r+b") as f:
        f.truncate(len(data) // 2)  # the last chunks lose their pages
    with pytest.raises(kadrix.Error) as caught:
        client.compute(arr.sum()).result()
    assert caught.value.code < 0
    assert path in str(caught.value)
    # The first chunk still reads.
    assert np.array_equal(client.compute(arr[:10]).result(), kadrix.open(recordings["mrf"])[:10])


@pytest.mark.parametrize("ext", ["mrf", "mcf"])
def test_metadata_frame_equals_the_records(client, recordings, ext):
    rec = kadrix.open(recordings[ext])
    df = kadrix.metadata_frame(recordings[ext])
    assert len(df) == PAGES and list(df.index) == list(range(PAGES))
    for page in range(PAGES):
        row, want = df.iloc[page], rec.metadata(page)
        assert {k: row[k] for k in want} == want, page
    assert df["irigTime"].dtype.kind == "M" and df["elapsedTime"].dtype.kind == "m"
    assert df["irigTime"][7] == pd.Timestamp("2012-02-14 14:35:07.000007")
    assert df["elapsedTime"][601] == pd.Timedelta(minutes=1, microseconds=100000)
    lazy = kadrix.metadata_frame(recordings[ext], dask=True, frames_per_partition=700)
    assert lazy.npartitions == 3
    pd.testing.assert_frame_equal(client.compute(lazy).result(), df)


def test_write_dask_numbered_series_by_the_workers_and_containers_by_one_writer(client, recordings, tmp_path):
    arr = kadrix.to_dask(recordings["mrf"], frames_per_chunk=40)[:200]
    expected = kadrix.open(recordings["mrf"])[:200]
    assert kadrix.write_dask(str(tmp_path / "f_%05d.png"), arr) == 200
    assert sorted(os.listdir(tmp_path)) == ["f_%05d.png" % k for k in range(200)]
    series = kadrix.open(str(tmp_path / "f_00123.png"))
    assert np.array_equal(series[0], expected[123])
    # Written again shorter, the series reads back as written.
    with pytest.warns(UserWarning, match=r"removed .*f_00150.png to .*f_00199.png \(50 files\)"):
        assert kadrix.write_dask(str(tmp_path / "f_%05d.png"), arr[:150]) == 150
    assert len(kadrix.open(str(tmp_path / "f_%05d.png"))) == 150
    assert kadrix.write_dask(str(tmp_path / "copy.mpt"), arr, chunks_ahead=2) == 200
    assert np.array_equal(kadrix.open(str(tmp_path / "copy.mpt"))[:], expected)
    with pytest.raises(ValueError, match="one page per file"):
        kadrix.write_dask(str(tmp_path / "all.png"), arr)


def _without_vbv_delays(data):
    """The file's bytes with the VBV delay of every picture header zeroed: the
    delay follows the pages the writing process stored before."""
    b = bytearray(data)
    at = b.find(b"\0\0\1\0")
    while at >= 0:
        b[at + 5] &= 0xF8  # 10 + 3 bits, then 16 bits of delay
        b[at + 6] = 0
        b[at + 7] &= 0x07
        at = b.find(b"\0\0\1\0", at + 4)
    return bytes(b)


def _serial_copy(src, out):
    """kadrix.write of a recording, with the rate and records write_dask carries along."""
    rec = kadrix.open(src)
    kadrix.write(out, rec[:], fps=rec.fps, metadata=[rec.metadata(p) for p in range(len(rec))])


@pytest.mark.parametrize("src, ext", [("mcf", "mcf"), ("mrf", "mpg"), ("mcf", "mpg")])
def test_write_dask_pages_encoded_by_the_workers_make_the_serial_file(client, recordings, tmp_path, src, ext):
    """The worker processes encode the pages, colour ones swapped there too,
    and the one writer stores their bytes with the records in page order."""
    arr = kadrix.to_dask(recordings[src], frames_per_chunk=150)
    ours, serial = str(tmp_path / ("dask." + ext)), str(tmp_path / ("serial." + ext))
    assert kadrix.write_dask(ours, arr, chunks_ahead=3) == PAGES
    _serial_copy(recordings[src], serial)
    got, want = open(ours, "rb").read(), open(serial, "rb").read()
    if ext == "mpg":
        got, want = _without_vbv_delays(got), _without_vbv_delays(want)
    assert got == want
    assert open(ours + ".extra.bin", "rb").read() == open(serial + ".extra.bin", "rb").read()


_FRESH_WRITE = """
import sys, kadrix
src, out, how = sys.argv[1:4]
if how == "dask":
    import dask
    with dask.config.set(scheduler="threads", num_workers=4):
        kadrix.write_dask(out, kadrix.to_dask(src, frames_per_chunk=100), chunks_ahead=2)
else:
    rec = kadrix.open(src)
    kadrix.write(out, rec[:], fps=rec.fps, metadata=[rec.metadata(p) for p in range(len(rec))])
"""


def test_write_dask_on_threads_writes_the_bytes_of_kadrix_write(recordings, tmp_path):
    """Each in a fresh process, so that the VBV delays start alike: every byte is the same."""
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    files = []
    for how in ("dask", "serial"):
        out = str(tmp_path / (how + ".mpg"))
        subprocess.run([sys.executable, "-c", _FRESH_WRITE, recordings["mcf"], out, how], check=True, env=env)
        files.append(open(out, "rb").read())
    assert files[0] == files[1]


def test_write_dask_pages_encoded_under_other_settings_are_made_again_by_the_writer(client, recordings, tmp_path):
    """The workers code pictures for the recorded rate; a playback rate set in
    the writing process alone makes the writer refuse them, and it codes
    those pages itself: the file is the serial one, not one of mixed rates."""
    import ctypes
    set_rate = kadrix._library.lib.SetGMpegPlaybackRate
    set_rate.argtypes = [ctypes.c_float]
    arr = kadrix.to_dask(recordings["mrf"], frames_per_chunk=500)
    ours, serial = str(tmp_path / "dask.mpg"), str(tmp_path / "serial.mpg")
    assert set_rate(30.0) == 0
    try:
        assert kadrix.write_dask(ours, arr) == PAGES
        _serial_copy(recordings["mrf"], serial)
    finally:
        set_rate(0.0)
    assert _without_vbv_delays(open(ours, "rb").read()) == _without_vbv_delays(open(serial, "rb").read())
    assert kadrix.open(ours).fps == 1000.0


def test_import_works_without_dask_and_says_what_to_install(recordings):
    script = (
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] in ('dask', 'distributed', 'pandas'):\n"
        "            raise ImportError('no ' + name)\n"
        "sys.meta_path.insert(0, Block())\n"
        "import kadrix\n"
        "rec = kadrix.open(sys.argv[1])\n"
        "try:\n"
        "    rec.to_dask()\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "try:\n"
        "    kadrix.metadata_frame(sys.argv[1])\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script, recordings["mrf"]], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "python3-dask" in lines[0] and "python3-pandas" in lines[1]


def test_metadata_frame_of_pages_without_records(tmp_path):
    path = str(tmp_path / "plain.mrf")
    kadrix.write(path, np.zeros((3, 8, 8), np.uint8))
    df = kadrix.metadata_frame(path)
    assert len(df) == 3 and df["frameNumber"].isna().all()
    assert df["irigTime"].isna().all() and df["elapsedTime"].isna().all()


def test_metadata_frame_from_trigger_negative_before_the_trigger_page(tmp_path):
    path = str(tmp_path / "trig.mrf")
    records = [{"triggerFrame": int(k == 3), "elapsedMinutes": 0, "elapsedMicroseconds": 1000 * k + 7}
               for k in range(6)]
    kadrix.write(path, np.zeros((6, 8, 8), np.uint8), fps=1000, metadata=records)
    df = kadrix.metadata_frame(path)
    assert list(df["from_trigger"]) == [pd.Timedelta(milliseconds=k - 3) for k in range(6)]
    assert kadrix.open(path).trigger_times()[0] == 3
    # Without a trigger page there is no time from it.
    plain = str(tmp_path / "plain.mrf")
    kadrix.write(plain, np.zeros((2, 8, 8), np.uint8), fps=1000)
    assert kadrix.metadata_frame(plain)["from_trigger"].isna().all()


def test_chunks_reuse_one_recording_and_its_memmap(tmp_path, monkeypatch):
    from kadrix import _dask

    frames = _frames()
    for name in ("mapped.mrf", "read.mcf"):
        kadrix.write(tmp_path / name, frames)
    opened = []

    class Counted(kadrix.Recording):
        def __init__(self, *args, **kw):
            opened.append(args[0])
            super().__init__(*args, **kw)

    monkeypatch.setattr(_dask, "Recording", Counted)
    for name in ("mapped.mrf", "read.mcf"):  # frames at a fixed stride, and compressed ones
        arr = kadrix.to_dask(str(tmp_path / name), frames_per_chunk=100)
        np.testing.assert_array_equal(arr.compute(scheduler="threads"), frames)
        np.testing.assert_array_equal(arr[150:1250].compute(scheduler="sync"), frames[150:1250])
        # to_dask's own look at the recording, and one for all its chunks.
        assert opened.count(str(tmp_path / name)) == 2, opened
