"""Multi-page TIFF whose pages differ in layout: Python and the tool give each
page as itself, and what holds one layout refuses naming the first page
that differs. tifffile (and PIL for the written files) are the reference."""

import json
import os
import subprocess

import numpy as np
import pytest

import kadrix

tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")

TOOL = os.path.join(os.path.dirname(os.path.abspath(os.environ.get("KADRIX_LIBRARY", ""))), "tools", "kadrix")


def _pages():
    grey = (np.arange(48 * 64) % 251).astype(np.uint8).reshape(48, 64)
    deep = (np.arange(20 * 32) * 97 % 65536).astype(np.uint16).reshape(20, 32)
    colour = (np.arange(9 * 17 * 3) * 7 % 256).astype(np.uint8).reshape(9, 17, 3)
    return [grey, deep, colour]


@pytest.fixture
def three(tmp_path):
    """8-bit grey 64 x 48, 16-bit grey 32 x 20, RGB 17 x 9."""
    path = str(tmp_path / "three.tif")
    with tifffile.TiffWriter(path) as w:
        for page in _pages():
            w.write(page, photometric="rgb" if page.ndim == 3 else "minisblack")
    return path


def _tool(*args):
    if not os.path.exists(TOOL):
        pytest.skip("no kadrix tool beside the library")
    return subprocess.run([TOOL] + list(args), capture_output=True, text=True)


def test_each_page_in_its_own_layout(three):
    expected = _pages()
    with kadrix.open(three) as rec:
        assert len(rec) == 3
        assert rec.shape == (3, 48, 64) and rec.dtype == np.uint8  # page 0's
        for k, want in enumerate(expected):
            assert rec.layout(k) == (want.shape, want.dtype)
            np.testing.assert_array_equal(rec[k], want)
            assert rec[k].dtype == want.dtype
        for got, want in zip(rec, expected):
            np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(rec[-1], expected[2])
        assert rec[1:2].shape == (1, 20, 32)
        # What holds one layout names the first page that differs.
        for hold in (lambda: rec[0:3], rec.memmap, rec.to_dask, lambda: kadrix.imread(three)):
            with pytest.raises(kadrix.UnsupportedError, match="page 1 is 32 x 20, 16 bits"):
                hold()


def test_info_lists_the_pages_that_differ(three):
    run = _tool("info", "--json", three)
    assert run.returncode == 0, run.stderr
    item = json.loads(run.stdout)[0]
    assert (item["width"], item["height"], item["bitsPerPixel"]) == (64, 48, 8)
    assert [(r["first"], r["last"], r["width"], r["height"], r["bitsPerPixel"], r["colorFormat"])
            for r in item["pageLayouts"]] == [(1, 1, 32, 20, 16, "grey"), (2, 2, 17, 9, 24, "rgb")]
    text = _tool("info", three)
    assert text.returncode == 0, text.stderr
    assert "page 1: 32 x 20, 16-bit grey\n" in text.stdout and "page 2: 17 x 9, 24-bit rgb\n" in text.stdout


def test_palettes_are_part_of_the_layout(tmp_path):
    path = str(tmp_path / "same.tif")
    tifffile.imwrite(path, np.zeros((4, 6, 5), np.uint8), photometric="minisblack")
    assert json.loads(_tool("info", "--json", path).stdout)[0]["pageLayouts"] == []
    # A grey page, then two palette pages of the same size with other colours.
    grey = Image.fromarray((np.arange(10 * 12) % 256).astype(np.uint8).reshape(10, 12))
    red, teal = (Image.fromarray((np.arange(10 * 12) % 4).astype(np.uint8).reshape(10, 12), "P") for _ in range(2))
    red.putpalette([255, 0, 0] * 4 + [0] * (252 * 3))
    teal.putpalette([0, 128, 128] * 4 + [0] * (252 * 3))
    path = str(tmp_path / "palettes.tif")
    grey.save(path, save_all=True, append_images=[red, teal])
    runs = json.loads(_tool("info", "--json", path).stdout)[0]["pageLayouts"]
    assert [(r["first"], r["last"], r["colour"]) for r in runs] == [(1, 1, "colour palette"), (2, 2, "colour palette")]
    with kadrix.open(path) as rec:
        np.testing.assert_array_equal(rec[2], np.asarray(teal))
        with tifffile.TiffFile(path) as tif:  # 16-bit colour maps, read as value // 257
            for k in (1, 2):
                np.testing.assert_array_equal(rec.palette_of(k), tif.pages[k].colormap.T >> 8)
        assert rec.palette_of(1)[0].tolist() != rec.palette_of(2)[0].tolist()
        np.testing.assert_array_equal(rec.palette_of(0), rec.palette)


def test_convert_keeps_each_page_or_refuses_naming_it(three, tmp_path):
    expected = _pages()
    series = str(tmp_path / "page_%d.png")
    for args in (["convert", three, series], ["convert", three, str(tmp_path / "j_%d.png"), "-j", "3"]):
        run = _tool(*args)
        assert run.returncode == 0, run.stderr
    for k, want in enumerate(expected):
        for name in ("page_%d.png", "j_%d.png"):
            got = np.asarray(Image.open(str(tmp_path / (name % k))))
            np.testing.assert_array_equal(got.astype(want.dtype), want)
    run = _tool("extract", three, "2", str(tmp_path / "two.bmp"))
    assert run.returncode == 0, run.stderr
    np.testing.assert_array_equal(np.asarray(Image.open(str(tmp_path / "two.bmp"))), expected[2])
    # A multi-page TIFF keeps them, each as it was (a grey first page begins a
    # contiguous stack, which the later pages end).
    for out in ("stack.tif", "rec.mpt"):
        run = _tool("convert", three, str(tmp_path / out))
        assert run.returncode == 0, run.stderr
        with tifffile.TiffFile(str(tmp_path / out)) as back:
            assert len(back.pages) == 3
            for page, want in zip(back.pages, expected):
                np.testing.assert_array_equal(page.asarray(), want)
    # Formats of one layout refuse before anything is written.
    for out in ("rec.mrf", "rec.mpg"):
        run = _tool("convert", three, str(tmp_path / out))
        assert run.returncode == 1
        assert "page 1 (32 x 20, 16-bit grey) differs from page 0 (64 x 48, 8-bit grey)" in run.stderr
        assert not os.path.exists(str(tmp_path / out))
    # Pages of one layout among them go anywhere.
    run = _tool("convert", three, str(tmp_path / "one.mrf"), "--pages", "1:1")
    assert run.returncode == 0, run.stderr
    with kadrix.open(str(tmp_path / "one.mrf")) as rec:
        np.testing.assert_array_equal(rec[0], expected[1])
