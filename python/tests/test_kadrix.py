"""The Python package against the real library: every format round-trips."""

import builtins
import ctypes
import os
import threading
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kadrix
from kadrix import _library as L

GREY = np.add.outer(np.arange(48, dtype=np.uint16) * 3, np.arange(64, dtype=np.uint16) * 2).astype(np.uint8)


def frames(count, colour=False, dtype=np.uint8):
    out = []
    for k in range(count):
        f = np.roll(GREY, 5 * k, axis=1).astype(dtype)
        if dtype == np.uint16:
            f = f * 257
        if colour:
            f = np.stack([f, 255 - f if dtype == np.uint8 else 65535 - f, np.roll(f, 7, axis=0)], axis=-1)
        out.append(np.ascontiguousarray(f))
    return out


# (extension, pages, colour, lossless): every writable row of the library's
# table of formats, grey and (where it writes colour) colour pages.
FORMATS = [
    (row.ext.decode(), 3 if row.multiPage else 1, colour, bool(row.lossless))
    for row in L.formats() if row.writes
    for colour in ((False, True) if row.writes & 2 else (False,))
]


def psnr(a, b):
    err = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if err == 0 else 10 * np.log10(255.0 ** 2 / err)


@pytest.mark.parametrize("ext,pages,colour,lossless", FORMATS)
def test_round_trip(tmp_path, ext, pages, colour, lossless):
    path = tmp_path / ("rec." + ext)
    if kadrix.file_type(path) == 0 or not kadrix.writable(path):
        pytest.skip("no writer for " + ext)
    data = frames(pages, colour)
    meta = [{"frameNumber": k, "cameraName": "cam%d" % k, "exposure": 1000 + k} for k in range(pages)]
    try:
        kadrix.write(path, data, fps=250.0, metadata=meta)
    except kadrix.HandleError:
        pytest.skip("no class for " + ext + " in this build")
    with kadrix.open(path) as rec:
        assert len(rec) == pages
        assert rec.shape[1:3] == (48, 64)
        assert rec.dtype == np.uint8
        for k in range(pages):
            got = rec[k]
            if lossless:
                np.testing.assert_array_equal(got, data[k])
            elif colour and ext not in ("jpg", "avi"):  # the 4:2:0 coders
                # Half-resolution chrominance on the wrapped, saturated colour
                # edges of these frames caps any 4:2:0 coder near 25 dB.
                assert psnr(got, data[k]) > 22
            else:
                assert psnr(got, data[k]) > 28
        assert rec[-1].shape == rec[pages - 1].shape


def test_random_access_deep_into_sparse_recording(tmp_path):
    # A 100,000-frame MRF made sparse: frame 99,999 is read without the
    # frames before it. MRF frames follow a 288-byte header whose frame
    # count is the word at offset 16.
    path = tmp_path / "deep.mrf"
    width, height, count = 64, 48, 100000
    kadrix.write(path, frames(1))
    last = np.full((height, width), 77, np.uint8)
    with builtins.open(path, "r+b") as f:
        f.seek(16)
        f.write(struct.pack("<I", count))
        f.seek(288 + (count - 1) * width * height)
        f.write(last.tobytes())
    with kadrix.open(path) as rec:
        assert len(rec) == count
        np.testing.assert_array_equal(rec[count - 1], last)
        np.testing.assert_array_equal(rec[0], frames(1)[0])


def test_metadata_round_trip(tmp_path):
    path = tmp_path / "meta.mrf"
    meta = [{"frameNumber": 7, "cameraName": "high speed", "temperature": -12,
             "whiteBalanceRed": 1.5, "irigHours": [1, 4], "irigMinutes": [3, 5], "irigSeconds": [0, 9],
             "irigMicroseconds": 123456, "irigDays": [0, 6, 0], "dateYear": 0x12},
            {"frameNumber": 8}]
    kadrix.write(path, frames(2), fps=100.0, metadata=meta)
    with kadrix.open(path) as rec:
        m = rec.metadata(0)
        assert m["signature"] == "QIB_BD1"
        assert m["frameNumber"] == 7
        assert m["cameraName"] == "high speed"
        assert m["temperature"] == -12
        assert m["whiteBalanceRed"] == 1.5
        assert m["irigTimeText"] == "14:35:09:123:456"
        assert m["irigDateText"] == "29/02/12"  # as the tool prints it
        m1 = rec.metadata(1)
        assert m1["frameNumber"] == 8
        # Fields not given are empty, not the default record's invented camera.
        assert (m1["exposure"], m1["cameraName"], m1["serialNumber"]) == (0, "", 0)
        assert (m1["elapsedMinutes"], m1["elapsedMicroseconds"]) == (0, 10000)  # page 1 at 100 fps
        assert rec.fps == 100.0


def test_colour_order_is_rgb_unless_bgr(tmp_path):
    # PIL reads what we write and writes what we read: both in red, green, blue.
    Image = pytest.importorskip("PIL.Image")
    rgb = np.zeros((4, 6, 3), np.uint8)
    rgb[..., 0] = 200  # red
    rgb[..., 2] = 9    # a little blue
    kadrix.write(tmp_path / "c.bmp", rgb)
    assert np.asarray(Image.open(tmp_path / "c.bmp").convert("RGB")).tolist() == rgb.tolist()
    kadrix.write(tmp_path / "b.bmp", rgb, bgr=True)
    assert np.asarray(Image.open(tmp_path / "b.bmp").convert("RGB"))[0, 0].tolist() == [9, 0, 200]
    Image.fromarray(rgb).save(tmp_path / "p.png")
    with kadrix.open(tmp_path / "p.png") as rec:
        assert rec.info["bitsPerPixel"] == 24
        assert rec[0][0, 0].tolist() == [200, 0, 9]
        assert rec[0:1][0, 0, 0].tolist() == [200, 0, 9]
        assert next(iter(rec))[0, 0].tolist() == [200, 0, 9]
        assert rec.frame(0, bgr=True)[0, 0].tolist() == [9, 0, 200]
    with kadrix.open(tmp_path / "p.png", bgr=True) as rec:
        assert rec[0][0, 0].tolist() == [9, 0, 200]
        assert rec[:][0, 0, 0].tolist() == [9, 0, 200]
        assert [f[0, 0].tolist() for f in rec] == [[9, 0, 200]]


def test_imread_and_imwrite_as_tifffile_users_expect(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    stack = np.stack(frames(4))
    kadrix.imwrite(tmp_path / "s.mpt", stack, fps=250.0)
    assert kadrix.imread(tmp_path / "s.mpt").shape == (4, 48, 64)
    np.testing.assert_array_equal(kadrix.imread(tmp_path / "s.mpt", index=2), stack[2])
    np.testing.assert_array_equal(kadrix.imread(tmp_path / "s.mpt", index=slice(1, 3)), stack[1:3])
    np.testing.assert_array_equal(tifffile.imread(str(tmp_path / "s.mpt"), key=slice(None)), stack)
    colour = np.stack(frames(1, colour=True))[0]
    kadrix.imwrite(tmp_path / "c.tif", colour)
    np.testing.assert_array_equal(tifffile.imread(str(tmp_path / "c.tif")), colour)
    tifffile.imwrite(str(tmp_path / "t.tif"), colour, photometric="rgb")
    np.testing.assert_array_equal(kadrix.imread(tmp_path / "t.tif"), colour)


def test_metadata_is_none_without_records_and_written_records_describe_the_frame(tmp_path):
    kadrix.write(tmp_path / "plain.mrf", frames(2), fps=10000.0)
    with kadrix.open(tmp_path / "plain.mrf") as rec:
        assert rec.metadata(0) is None and rec.metadata(1) is None
    kadrix.write(tmp_path / "m.mrf", frames(2), fps=10000.0, metadata={"exposure": 5})
    with kadrix.open(tmp_path / "m.mrf") as rec:
        m = rec.metadata(1)
    # Fields the caller did not give come from the frame and the moment,
    # not the default record's 1504 x 1128 colour camera of 2006.
    assert (m["exposure"], m["frameNumber"]) == (5, 1)
    assert (m["imageWidth"], m["imageHeight"], m["frameWidth"], m["frameHeight"]) == (64, 48, 64, 48)
    assert (m["sensorType"], m["frameRate"], m["frameRateIndex"]) == (2, 10000, 10)
    assert m["dateYear"] != 0x06 and m["fileFormat"] == 0


def test_installs_with_pip_and_finds_the_library(tmp_path):
    # A virtual environment with the system's numpy; no network, so the
    # system's setuptools builds the package.
    import os
    import shutil
    import subprocess
    venv = tmp_path / "venv"
    if subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)]).returncode != 0:
        pytest.skip("no venv module")
    # A copy, so that the build leaves nothing in the source tree.
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    source = tmp_path / "src"
    shutil.copytree(here, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    pip = subprocess.run([str(venv / "bin/pip"), "install", "-q", "--no-build-isolation", "--no-index", str(source)],
                         capture_output=True, text=True)
    if "No module named pip" in pip.stderr:
        pytest.skip("no pip")
    assert pip.returncode == 0, pip.stderr
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    run = subprocess.run([str(venv / "bin/python"), "-c", "import kadrix, sys; print(kadrix.__file__); "
                          "print(kadrix.file_type('a.mrf'))"], capture_output=True, text=True, env=env,
                         cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    assert str(venv) in run.stdout and run.stdout.split()[-1] == "12"


def test_tags(tmp_path):
    path = tmp_path / "t.png"
    kadrix.write(path, frames(1)[0])
    with kadrix.open(path) as rec:
        assert rec.tags == {}


@pytest.mark.parametrize("content,ext,error", [
    (b"not an image at all", "bmp", kadrix.Error),
    (b"", "mrf", kadrix.Error),
    (b"\x00" * 300, "dpx", kadrix.Error),
])
def test_bad_files_raise(tmp_path, content, ext, error):
    path = tmp_path / ("bad." + ext)
    path.write_bytes(content)
    with pytest.raises(error):
        with kadrix.open(path) as rec:
            rec[0]


def test_missing_and_unknown_files(tmp_path):
    with pytest.raises(kadrix.ReadError):
        kadrix.open(tmp_path / "none.mrf")
    p = tmp_path / "x.xyz"
    p.write_bytes(b"1")
    with pytest.raises(kadrix.FormatError):
        kadrix.open(p)
    # A type known by name without a class: video in a build without FFmpeg's
    # libraries, or any video type in the legacy convention.
    kadrix.set_convention("legacy")
    try:
        with pytest.raises(kadrix.HandleError):
            kadrix.write(tmp_path / "movie.avi", frames(1))
    finally:
        kadrix.set_convention("standard")


def test_index_beyond_end(tmp_path):
    path = tmp_path / "r.mrf"
    kadrix.write(path, frames(3))
    with kadrix.open(path) as rec:
        with pytest.raises(IndexError):
            rec[3]
        assert rec[1:3].shape == (2, 48, 64)
        assert sum(1 for _ in rec) == 3


def test_first_session_of_the_readme(tmp_path, monkeypatch):
    path = tmp_path / "run.mrf"
    kadrix.write(path, np.zeros((1001, 8, 8), np.uint8) + np.arange(1001, dtype=np.uint16)[:, None, None].astype(np.uint8))
    monkeypatch.chdir(tmp_path)
    rec = kadrix.open("run.mrf"); print(rec.info)
    frame = rec[1000]
    kadrix.write("frame1000.png", frame)
    assert kadrix.open("frame1000.png")[0][0, 0] == 1000 % 256


def test_importing_the_package_leaves_the_hosts_convention():
    # The host's own calls go by the process-wide default, legacy, which
    # knows no .jpeg; the package's calls on any thread use its own choice.

    assert L.GetGFileConvention.__name__ == "GetGFileConvention"
    host = ctypes.CDLL(L.lib._name)
    host.GetGFileType.argtypes = [ctypes.c_char_p]
    host.GetGFileConvention.argtypes = []
    assert host.GetGFileConvention() == 0
    assert host.GetGFileType(b"clip.jpeg") == 0
    assert kadrix.file_type("clip.jpeg") == 3
    seen = []
    worker = threading.Thread(target=lambda: seen.append((kadrix.file_type("clip.jpeg"), host.GetGFileType(b"clip.jpeg"))))
    worker.start()
    worker.join()
    assert seen == [(3, 0)]
    kadrix.set_convention("legacy")
    try:
        assert kadrix.file_type("clip.jpeg") == 0
        assert host.GetGFileConvention() == 0
    finally:
        kadrix.set_convention("standard")
    assert host.GetGFileThreadConvention() == -1


def test_convention_is_standard_by_default_and_switchable():
    assert kadrix.get_convention() == "standard"
    try:
        kadrix.set_convention("legacy")
        assert kadrix.get_convention() == "legacy"
        assert kadrix.file_type("clip.jpeg") == 0
        with pytest.raises(ValueError):
            kadrix.set_convention("camera")
        assert kadrix.get_convention() == "legacy"
    finally:
        kadrix.set_convention("standard")
    assert kadrix.file_type("clip.jpeg") == 3
    assert kadrix.file_type("run.m2v") == 16


def test_hostile_counts_and_sizes_raise_kadrix_errors_in_little_memory(tmp_path):
    # A header that counts 2^31 - 1 pages in a file of 4, and one whose frame
    # size no memory holds: len is the whole pages, reading raises
    # kadrix.Error, in an address space of 1.5 GB.
    script = textwrap.dedent("""
        import resource, struct, sys
        import numpy as np, kadrix
        resource.setrlimit(resource.RLIMIT_AS, (1500 << 20, 1500 << 20))
        folder = sys.argv[1]
        for ext in ("mrf", "mcf"):
            path = "%s/a.%s" % (folder, ext)
            kadrix.write(path, [np.full((16, 16), k, np.uint8) for k in range(4)])
            b = bytearray(open(path, "rb").read())
            b[16:20] = struct.pack("<I", 2 ** 31 - 1)
            open(path, "wb").write(b)
            with kadrix.open(path) as rec:
                print(ext, len(rec), int(rec[3][0, 0]))
            b[20:28] = struct.pack("<II", 60000, 60000)
            b[28:32] = struct.pack("<I", 16)
            open(path, "wb").write(b)
            try:
                kadrix.open(path)[0]
            except kadrix.Error as exc:
                print(ext, type(exc).__name__)
    """)
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), "..")))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:4] == ["mrf 4 3", "mrf ReadError", "mcf 4 3", "mcf ReadError"], run.stdout


def test_numbered_series_and_globs_open_as_the_tool_reads_them(tmp_path):
    frames = [np.full((4, 5), 10 * i, np.uint8) for i in range(3)]
    kadrix.write(str(tmp_path / "png_%04d.png"), frames)
    (tmp_path / "png_12.png").write_bytes((tmp_path / "png_0001.png").read_bytes())  # another width: not of the series
    for name in ("png_%04d.png", "png_*[0-9][0-9][0-9][0-9].png"):
        rec = kadrix.open(str(tmp_path / name))
        assert len(rec) == 3
        assert [int(rec[i][0, 0]) for i in range(3)] == [0, 10, 20]
    os.remove(tmp_path / "png_0001.png")
    with pytest.raises(kadrix.Error, match="misses number 1"):
        kadrix.open(str(tmp_path / "png_%04d.png"))
    assert len(kadrix.open(str(tmp_path / "png_%04d.png"), allow_gaps=True)) == 2
    assert int(kadrix.open(str(tmp_path / "png_%04d.png"), start=2)[0][0, 0]) == 20
    with pytest.raises(kadrix.Error, match="no file matches"):
        kadrix.open(str(tmp_path / "none_*.png"))


def test_tif_stack_is_one_file_with_its_rate(tmp_path):
    stack = np.arange(3 * 6 * 7, dtype=np.uint16).reshape(3, 6, 7)
    kadrix.imwrite(str(tmp_path / "x.tif"), stack, fps=250)
    assert [p.name for p in tmp_path.iterdir() if p.suffix == ".tif"] == ["x.tif"]  # one file, no series
    rec = kadrix.open(str(tmp_path / "x.tif"))
    assert len(rec) == 3 and rec.fps == 250
    assert (rec[0:3] == stack).all()


@pytest.mark.parametrize("ext,pages,colour,lossless", FORMATS)
def test_memmap_equals_every_frame_or_says_why_not(tmp_path, ext, pages, colour, lossless):
    path = tmp_path / ("rec." + ext)
    if kadrix.file_type(path) == 0 or not kadrix.writable(path):
        pytest.skip("no writer for " + ext)
    try:
        kadrix.write(path, frames(pages, colour))
    except kadrix.HandleError:
        pytest.skip("no class for " + ext + " in this build")
    with kadrix.open(path) as rec:
        try:
            mm = rec.memmap()
        except kadrix.Error as exc:
            # Grey frames found in the file as they are read, at one stride,
            # must map (DPX's single frame is not mapped yet).
            data = path.read_bytes()
            at = [data.find(rec[k].tobytes()) for k in range(len(rec))]
            raw = min(at) >= 0 and len(set(np.diff(at))) <= 1
            assert not raw or colour or ext == "dpx", exc
            assert str(exc)
            return
        assert isinstance(mm, np.memmap) and not mm.flags.writeable
        assert mm.shape == rec.shape
        for k in range(len(rec)):
            np.testing.assert_array_equal(mm[k], rec[k])
    # Deep grey MPT and .tif stacks (16 bits as read, unshifted) map too.
    if ext in ("mpt", "tif") and not colour:
        deep = np.arange(3 * 5 * 7, dtype=np.uint16).reshape(3, 5, 7) * 600
        kadrix.write(tmp_path / ("deep." + ext), deep)
        np.testing.assert_array_equal(kadrix.open(tmp_path / ("deep." + ext)).memmap(), deep)
    # Raw mosaic frames map as they are read: T2C between their records, FBA
    # behind its header, 12-bit samples as two bytes each.
    if ext in ("t2c", "fba") and not colour:
        kadrix.write(tmp_path / ("mosaic." + ext), frames(pages), mosaic=1)
        with kadrix.open(tmp_path / ("mosaic." + ext)) as rec:
            assert rec.info["bayer"] == 1
            np.testing.assert_array_equal(rec.memmap(), np.stack([rec[k] for k in range(len(rec))]))
    if ext == "fba" and not colour:
        data = bytearray((tmp_path / "rec.fba").read_bytes())
        deep = (np.arange(GREY.size, dtype=np.uint16).reshape(GREY.shape) * 37) % 4096
        data[251:255] = (12).to_bytes(4, "little")  # bits per sample
        (tmp_path / "deep.fba").write_bytes(bytes(data[:283]) + deep.astype("<u2").tobytes())
        with kadrix.open(tmp_path / "deep.fba") as rec:
            np.testing.assert_array_equal(rec[0], deep)
            np.testing.assert_array_equal(rec.memmap()[0], deep)
