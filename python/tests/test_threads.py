"""One Recording shared by many threads reads what one thread reads alone."""

import os
import random
import threading

import numpy as np
import pytest

import kadrix
from kadrix import _library as L

THREADS = 8
READS = 150  # per thread
PAGES = 6


def _frames(count, colour):
    base = np.add.outer(np.arange(40, dtype=np.uint16) * 5, np.arange(56, dtype=np.uint16) * 3)
    out = []
    for k in range(count):
        f = ((base + 11 * k) % 251).astype(np.uint8)
        if colour:
            f = np.stack([f, 255 - f, np.roll(f, 3, axis=0)], axis=-1)
        out.append(np.ascontiguousarray(f))
    return out


def _dvcr(path):
    """A 3-frame mosaic recording: the reader has no writer."""
    head = bytearray(b" " * 2048)
    head[0:17] = b"Filename : x.dvcr"

    def slot(at, label, value):
        text = ("%s : %d" % (label, value)).encode()
        head[at:at + 32] = text + b"*" * (32 - len(text))

    slot(416, "Width", 16)
    slot(448, "Height", 10)
    slot(480, "Bits per sample", 8)
    slot(544, "Frames", 3)
    slot(640, "Height multiplier", 0)
    frames = bytes((k * 37 + i) % 256 for k in range(3) for i in range(160))
    path.write_bytes(bytes(head) + frames)


def _readable_cases():
    cases = []
    for row in L.formats():
        if not row.hasClass:
            continue
        ext = row.ext.decode()
        if row.writes:
            cases.append(ext)
            if row.writes & 2 and row.multiPage:
                cases.append(ext + ":colour")
        elif ext == "dvcr":
            cases.append(ext)
    return cases


@pytest.fixture
def recording(tmp_path, request):
    ext, _, kind = request.param.partition(":")
    path = tmp_path / ("rec." + ext)
    if ext == "dvcr":
        _dvcr(path)
        return path
    row = next(r for r in L.formats() if r.ext.decode() == ext)
    pages = PAGES if row.multiPage else 1
    meta = [{"frameNumber": k, "exposure": 900 + k} for k in range(pages)]
    kadrix.write(path, _frames(pages, kind == "colour"), fps=100.0, metadata=meta)
    return path


@pytest.mark.parametrize("recording", _readable_cases(), indirect=True)
def test_eight_threads_share_one_recording(recording):
    with kadrix.open(recording) as alone:
        want = [alone[k] for k in range(len(alone))]
        records = [alone.metadata(k) for k in range(len(alone))]
    rec = kadrix.open(recording)
    failures = []
    start = threading.Barrier(THREADS)

    def reader(seed):
        rng = random.Random(seed)
        start.wait()
        try:
            for _ in range(READS):
                k = rng.randrange(len(want))
                if rng.random() < 0.2:
                    got = rec.metadata(k)
                    if got != records[k]:
                        failures.append("record %d" % k)
                elif not np.array_equal(rec[k], want[k]):
                    failures.append("page %d" % k)
        except Exception as exc:  # a failure in a thread must reach the test
            failures.append(repr(exc))

    threads = [threading.Thread(target=reader, args=(s,)) for s in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rec.close()
    assert failures == []


def test_close_while_other_threads_read(tmp_path):
    path = tmp_path / "rec.mrf"
    kadrix.write(path, _frames(PAGES, False))
    rec = kadrix.open(path)
    outcomes = []
    start = threading.Barrier(THREADS + 1)

    def reader():
        start.wait()
        try:
            for k in range(2000):
                rec[k % PAGES]
            outcomes.append("ran on")
        except ValueError as exc:
            outcomes.append(str(exc))

    threads = [threading.Thread(target=reader) for _ in range(THREADS)]
    for t in threads:
        t.start()
    start.wait()
    rec.close()
    for t in threads:
        t.join()
    assert set(outcomes) <= {"ran on", "the recording is closed"}
    with pytest.raises(ValueError, match="closed"):
        rec[0]


@pytest.mark.parametrize("ext", ["mpt", "mrf", "t2c"])
def test_a_file_cut_or_replaced_under_an_open_recording_raises_in_words(tmp_path, ext):
    path = tmp_path / ("rec." + ext)
    kadrix.write(path, _frames(30, False))
    rec = kadrix.open(path)
    rec[25]
    os.truncate(path, os.path.getsize(path) // 3)
    for page in (20, 1):  # past the cut and before it: the handle's offsets are the old file's
        with pytest.raises(kadrix.ReadError, match="is shorter than when it was opened"):
            rec[page]
    rec.close()
    rec = kadrix.open(path)
    other = tmp_path / ("other." + ext)
    kadrix.write(other, _frames(30, False)[::-1])
    os.replace(other, path)
    with pytest.raises(kadrix.ReadError, match="was replaced since it was opened"):
        rec[0]
    rec.close()
    with kadrix.open(path) as fresh:
        np.testing.assert_array_equal(fresh[0], _frames(30, False)[29])
