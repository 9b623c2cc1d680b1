"""Video files from Python: a talk in MP4 at a playback rate, an exact MKV
archive of deep colour, RGB order, and the settings' checks."""
import shutil
import subprocess

import numpy as np
import pytest

import kadrix
from kadrix import _library as L

pytestmark = pytest.mark.skipif(not L.IsGVideoAvailable(), reason="no FFmpeg libraries in this build")


def smooth(k, h=48, w=64, colour=True, top=255, dtype=np.uint8):
    y, x = np.mgrid[0:h, 0:w]
    base = 0.5 + 0.4 * np.sin((x + 2 * k) * 0.05) * np.cos(y * 0.04)
    planes = [base, 1 - base, 0.5 + 0.3 * np.cos(x * 0.03)] if colour else [base]
    f = np.stack(planes, axis=-1) if colour else base
    return np.round(f * top).astype(dtype)


def test_talk_plays_at_its_rate_and_keeps_the_recorded_one(tmp_path):
    path = tmp_path / "talk.mp4"
    frames = [smooth(k) for k in range(10)]
    kadrix.set_video_settings(playback_rate=30)
    try:
        kadrix.write(path, frames, fps=5000)
    finally:
        kadrix.set_video_settings(playback_rate=0)
    with kadrix.open(path) as rec:
        assert len(rec) == 10
        assert rec.fps == pytest.approx(5000)
        for k in (9, 0, 5):
            got = rec[k].astype(np.float64)
            assert 10 * np.log10(255.0 ** 2 / np.mean((got - frames[k]) ** 2)) > 35
    if shutil.which("ffprobe"):
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=r_frame_rate:format_tags=recorded_frame_rate", "-of", "csv=p=0", str(path)],
                             capture_output=True, text=True).stdout.split()
        assert "30/1" in out and "5000" in out


def test_mkv_keeps_deep_colour_in_rgb_order_exactly(tmp_path):
    path = tmp_path / "archive.mkv"
    frames = [smooth(k, top=4095, dtype=np.uint16) for k in range(4)]
    frames[0][0, 0] = (4095, 0, 0)  # red
    kadrix.write(path, frames, fps=1000, bits=12, metadata=[{"exposure": 50 + k} for k in range(4)])
    with kadrix.open(path) as rec:
        assert rec.dtype == np.uint16
        for k in range(4):
            np.testing.assert_array_equal(rec[k], frames[k])
            assert rec.metadata(k)["exposure"] == 50 + k


def test_settings_out_of_range_are_refused():
    before = kadrix.video_settings()
    for wrong in ({"crf": 60}, {"preset": "warp"}, {"chroma": 422}, {"bits": 12}):
        with pytest.raises(kadrix.Error):
            kadrix.set_video_settings(**wrong)
    assert kadrix.video_settings() == before


def test_compact_video_is_smaller_and_reads_every_frame(tmp_path):
    rng = np.random.default_rng(5)
    frames = [np.clip(smooth(k).astype(np.int16) + rng.integers(-8, 8, (48, 64, 3)), 0, 255).astype(np.uint8)
              for k in range(20)]
    kadrix.write(tmp_path / "durable.mp4", frames, fps=25)
    kadrix.set_video_durability("compact")
    try:
        kadrix.write(tmp_path / "compact.mp4", frames, fps=25)
    finally:
        kadrix.set_video_durability(None)
    assert (tmp_path / "compact.mp4").stat().st_size < 0.9 * (tmp_path / "durable.mp4").stat().st_size
    with kadrix.open(tmp_path / "compact.mp4") as rec:
        assert len(rec) == 20
        got = rec[19].astype(np.float64)
        assert 10 * np.log10(255.0 ** 2 / np.mean((got - frames[19]) ** 2)) > 30
    with pytest.raises(ValueError):
        kadrix.set_video_durability("fast")
    assert L.GetGFileVideoDurability() == 0


def test_frame_times_of_a_variable_rate_file(tmp_path):
    if not shutil.which("ffmpeg"):
        pytest.skip("no ffmpeg")
    path = tmp_path / "vfr.mkv"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=32x24:rate=25:duration=0.2",
                    "-vf", "setpts='if(lt(N,3),N,3+(N-3)*2)/25/TB'", "-fps_mode", "vfr", "-c:v", "ffv1", str(path)],
                   check=True)
    with kadrix.open(path) as rec:
        np.testing.assert_allclose(rec.frame_times(), [0, 0.04, 0.08, 0.12, 0.2], atol=1e-3)
    still = tmp_path / "still.mrf"
    kadrix.write(still, [smooth(k, colour=False) for k in range(3)], fps=100)
    with kadrix.open(still) as rec:
        np.testing.assert_allclose(rec.frame_times(), [0, 0.01, 0.02])
