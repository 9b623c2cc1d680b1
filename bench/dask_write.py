"""kadrix.write_dask of a recording to MCF and MPG, whose pages the dask
tasks encode while one writer stores them in page order, against the serial
kadrix.write of the same frames (read one by one) in one process: run in
turn in the same benchmark, on 4 local threads (dask's threaded scheduler)
and on a dask.distributed LocalCluster of 4 worker processes.

    KADRIX_LIBRARY=build/libKadrix.so.1 PYTHONPATH=python \\
        python3 bench/dask_write.py [--frames 240] [--width 1024] [--height 1024] [--workers 4]

Reports min / median / max of each over the rounds and the speed-up
(serial / dask) of the medians, and checks that every file is the serial
one (MPG: apart from the VBV delays, which follow the pages the process
stored before).
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import kadrix


class Frames:
    """The frames of a recording read one by one, as a serial copy reads them."""

    def __init__(self, rec):
        self.rec = rec

    def __len__(self):
        return len(self.rec)

    def __iter__(self):
        for k in range(len(self.rec)):
            yield self.rec[k]


def camera_frames(count, height, width):
    y, x = np.mgrid[0:height, 0:width]
    base = ((x // 3 + y // 2) % 200).astype(np.uint8)
    noise = np.random.default_rng(18).integers(0, 24, (16, height, width), dtype=np.uint8)
    for k in range(count):
        yield base + noise[k % 16] + np.uint8(4 * (k % 8))


def without_vbv_delays(data):
    b = bytearray(data)
    at = b.find(b"\0\0\1\0")
    while at >= 0:
        b[at + 5] &= 0xF8
        b[at + 6] = 0
        b[at + 7] &= 0x07
        at = b.find(b"\0\0\1\0", at + 4)
    return bytes(b)


def same_file(a, b, mpeg):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        x, y = fa.read(), fb.read()
    return (without_vbv_delays(x) == without_vbv_delays(y)) if mpeg else x == y


def spread(times):
    return "%.3f / %.3f / %.3f s" % (min(times), statistics.median(times), max(times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=240)
    ap.add_argument("--width", type=int, default=1024)
    ap.add_argument("--height", type=int, default=1024)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--chunk", type=int, default=16, help="frames per chunk")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--formats", default="mcf,mpg")
    ap.add_argument("--dir", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else "/tmp")
    args = ap.parse_args()

    import dask
    from distributed import Client, LocalCluster

    folder = tempfile.mkdtemp(prefix="kadrix-dask-write-", dir=args.dir)
    src = os.path.join(folder, "in.mrf")
    kadrix.write(src, camera_frames(args.frames, args.height, args.width), fps=1000.0)
    print("recording: %d frames of %d x %d; cores here: %d; load %.1f" % (
        args.frames, args.width, args.height, len(os.sched_getaffinity(0)), os.getloadavg()[0]))
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None, silence_logs=40)
    client = Client(cluster, set_as_default=False)
    try:
        rec = kadrix.open(src)
        for ext in args.formats.split(","):
            serial, threads, procs = (os.path.join(folder, n + "." + ext) for n in ("serial", "threads", "procs"))
            runs = {"serial": [], "threads": [], "processes": []}

            def run_serial():
                kadrix.write(serial, Frames(rec), fps=rec.fps)

            def run_threads():
                with dask.config.set(scheduler="threads", num_workers=args.workers):
                    kadrix.write_dask(threads, kadrix.to_dask(src, frames_per_chunk=args.chunk),
                                      chunks_ahead=args.workers)

            def run_processes():
                with dask.config.set(scheduler=client.get):
                    kadrix.write_dask(procs, kadrix.to_dask(src, frames_per_chunk=args.chunk),
                                      chunks_ahead=2 * args.workers)

            for f in (run_serial, run_threads, run_processes):
                f()  # warm: page cache, workers, encoders
            for _ in range(args.rounds):
                for name, f in (("serial", run_serial), ("threads", run_threads), ("processes", run_processes)):
                    t = time.perf_counter()
                    f()
                    runs[name].append(time.perf_counter() - t)
            for out in (threads, procs):
                if not same_file(out, serial, ext == "mpg"):
                    sys.exit("%s: write_dask made another file than the serial write" % out)
            base = statistics.median(runs["serial"])
            print("%s: serial %s; %d threads %s (%.2fx); %d processes %s (%.2fx)" % (
                ext.upper(), spread(runs["serial"]), args.workers, spread(runs["threads"]),
                base / statistics.median(runs["threads"]), args.workers, spread(runs["processes"]),
                base / statistics.median(runs["processes"])))
            for out in (serial, threads, procs):
                for name in (out, out + ".extra.bin"):
                    if os.path.exists(name):
                        os.remove(name)
    finally:
        client.close()
        cluster.close()
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
