"""The mean frame of a large MRF recording: through kadrix.to_dask on a
dask.distributed LocalCluster of worker processes, against rec[i] frame by
frame in one process (the baseline), run in turn in the same benchmark.

    KADRIX_LIBRARY=build/libKadrix.so.1 PYTHONPATH=python \\
        python3 bench/dask_mean.py [--frames 10000] [--width 1280] [--height 1024] [--workers 4]

Reports both times, the speed-up (baseline / dask) and the peak resident
memory of each worker, which its chunks in flight bound. The recording is
made once in a scratch folder (--dir, default /tmp) and removed at the end
unless --keep is given.
"""

import argparse
import multiprocessing
import os
import resource
import sys
import tempfile
import time

import numpy as np

import kadrix


class Frames:
    """Camera-like frames made on the fly, so that no copy of the recording is held."""

    def __init__(self, count, height, width):
        self.count = count
        y, x = np.mgrid[0:height, 0:width]
        self.base = ((x // 5 + y // 3) % 200).astype(np.uint8)
        self.noise = np.random.default_rng(18).integers(0, 40, (16, height, width), dtype=np.uint8)

    def __len__(self):
        return self.count

    def __iter__(self):
        for k in range(self.count):
            yield self.base + self.noise[k % 16] + np.uint8(k % 15)


def baseline_mean(path):
    rec = kadrix.open(path)
    acc = np.zeros(rec.shape[1:], dtype=np.float64)
    for i in range(len(rec)):
        acc += rec[i]
    return acc / len(rec)


def _pool_chunk_sum(job):
    """The sum of frames start..stop-1 of the raw MRF bytes, in a pool process."""
    path, shape, start, stop = job
    raw = np.memmap(path, np.uint8, "r", offset=288, shape=shape)
    return raw[start:stop].sum(axis=0, dtype=np.float64)


def pool_mean(pool, path, shape, chunk):
    """The mean frame by a numpy process pool on the same chunks as dask's."""
    jobs = [(path, shape, s, min(s + chunk, shape[0])) for s in range(0, shape[0], chunk)]
    return sum(pool.map(_pool_chunk_sum, jobs)) / shape[0]


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=10000)
    ap.add_argument("--width", type=int, default=1280)
    ap.add_argument("--height", type=int, default=1024)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--chunk", type=int, default=None, help="frames per chunk (default: the library's choice)")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    from distributed import Client, LocalCluster

    folder = tempfile.mkdtemp(prefix="kadrix-dask-bench-", dir=args.dir)
    path = os.path.join(folder, "big.mrf")
    t0 = time.time()
    kadrix.write(path, Frames(args.frames, args.height, args.width), fps=1000.0)
    gib = os.path.getsize(path) / 2.0 ** 30
    print("recording: %d frames of %d x %d, %.1f GiB, written in %.0f s" % (args.frames, args.width, args.height,
                                                                               gib, time.time() - t0))
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None, silence_logs=40)
    client = Client(cluster)
    try:
        arr = kadrix.to_dask(path, frames_per_chunk=args.chunk)
        chunk = arr.chunks[0][0]
        # Warm the page cache and the workers once, untimed.
        baseline_mean(path)
        client.compute(arr[: args.workers * chunk].mean(axis=0)).result()
        base_times, dask_times, pool_times = [], [], []
        shape = (args.frames, args.height, args.width)
        pool = multiprocessing.get_context("spawn").Pool(args.workers)
        pool_mean(pool, path, shape, chunk)  # warm
        for _ in range(args.rounds):
            t = time.perf_counter()
            want = baseline_mean(path)
            base_times.append(time.perf_counter() - t)
            t = time.perf_counter()
            got = client.compute(arr.mean(axis=0)).result()
            dask_times.append(time.perf_counter() - t)
            t = time.perf_counter()
            pooled = pool_mean(pool, path, shape, chunk)
            pool_times.append(time.perf_counter() - t)
            if not np.allclose(got, want, rtol=0, atol=1e-9) or not np.allclose(pooled, want, rtol=0, atol=1e-6):
                sys.exit("the dask mean differs from the baseline")
        pool.close()
        peaks = client.run(peak_rss_mib)
        b, d = min(base_times), min(dask_times)
        chunk_mib = chunk * args.width * args.height / 2.0 ** 20
        print("baseline rec[i] in one process: %.2f s (%s)" % (b, ", ".join("%.2f" % x for x in base_times)))
        print("dask, %d workers:               %.2f s (%s)" % (args.workers, d, ", ".join("%.2f" % x for x in dask_times)))
        print("speed-up: %.2fx (goal 3x on 4 cores); cores here: %d" % (b / d, len(os.sched_getaffinity(0))))
        p = min(pool_times)
        print("numpy pool of %d processes on the same chunks: %.2f s (%s); dask speed against it %.2f (goal 0.9)" % (
            args.workers, p, ", ".join("%.2f" % x for x in pool_times), p / d))
        print("peak resident memory per worker (MiB): %s; one chunk (%d frames) is %.0f MiB" % (
            ", ".join("%.0f" % v for v in peaks.values()), chunk, chunk_mib))
    finally:
        client.close()
        cluster.close()
        if not args.keep:
            os.remove(path)
            os.rmdir(folder)


if __name__ == "__main__":
    main()
