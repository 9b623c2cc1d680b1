# The two commands of the README: `make demo` and `make test`.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
# `make test` builds with warnings as errors, as CI does; the other targets
# show warnings without failing. The fuzz build takes the same choice.
WERROR ?= OFF
test: WERROR = ON
override CMAKE_FLAGS += -DKADRIX_WERROR=$(WERROR)
export FUZZ_CMAKE_FLAGS = -DKADRIX_WERROR=$(WERROR)

.PHONY: all deps build build-asan test test-normal test-asan test-tsan fuzz fuzz-smoke valgrind bench bench-big demo install clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKADRIX_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/asan -j $(JOBS)

test-normal: build
	cd build && ctest --output-on-failure -j $(JOBS) --timeout 900

test-asan: build-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 1800

# The threaded tests (the library's handles, the tool's conversion pipeline)
# under ThreadSanitizer, in a build of its own.
test-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKADRIX_TSAN=ON -DKADRIX_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build/tsan -j $(JOBS) --target test_threads test_pipeline
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp build/tsan/tests/test_threads
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp build/tsan/tests/test_pipeline

# valgrind memcheck over a round trip of every format and the regression corpus.
VALGRIND = valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect -q
valgrind: build
	$(VALGRIND) build/tests/test_roundtrip
	$(VALGRIND) build/tests/test_corpus

# A normal build and a sanitizer build, each with the whole test suite, the
# threaded test under ThreadSanitizer, then a short run of every fuzz harness.
test: test-normal test-asan test-tsan fuzz-smoke

# Every fuzz harness for FUZZ_SECONDS each (clang, ASan, UBSan).
FUZZ_SECONDS ?= 60
fuzz: deps
	fuzz/run.sh $(FUZZ_SECONDS)

fuzz-smoke: deps
	fuzz/run.sh 10

bench: build
	@set -e; for b in build/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$(basename $$b)"; "$$b" --benchmark_counters_tabular=true; done
	@echo "== python"; KADRIX_LIBRARY=$(CURDIR)/build/libKadrix.so.1 /usr/bin/python3 bench/python_read.py build/bench/read_all
	@echo "== TIFF against tifffile and ffmpeg"; /usr/bin/python3 bench/tiff_vs_peers.py build/libKadrix.so.1 build/bench/write_series
	@echo "== PNG against PIL and ffmpeg"; /usr/bin/python3 bench/png_vs_peers.py build/libKadrix.so.1 build/bench/write_series
	@echo "== DPX against ffmpeg"; /usr/bin/python3 bench/dpx_vs_ffmpeg.py build/bench/dpx_frames
	@echo "== view"; cd build && ctest -R browser_setup >/dev/null && cd .. && NODE_PATH=$(CURDIR)/build/tests/browser/node_modules \
		node bench/view_latency.js --tool build/tools/kadrix --lib build/libKadrix.so.1 --python-dir python

# Recordings past memory and past 4 GB (10 GB free in TMPDIR, a few minutes):
# memmap against np.memmap, a 4.4 GB .tif stack against tifffile, the memory
# of an extract, and the dask mean against a numpy process pool.
bench-big: build
	KADRIX_LIBRARY=$(CURDIR)/build/libKadrix.so.1 PYTHONPATH=python /usr/bin/python3 bench/big_recordings.py build/tools/kadrix --dir $${TMPDIR:-/tmp}
	KADRIX_LIBRARY=$(CURDIR)/build/libKadrix.so.1 PYTHONPATH=python /usr/bin/python3 bench/dask_mean.py --frames 3000 --dir $${TMPDIR:-/tmp}

# The demo of the README: a synthetic recording in every writable format,
# read back and checked, in a new temporary folder.
demo: build
	@dir=$$(mktemp -d "$${TMPDIR:-/tmp}/kadrix-demo-XXXXXX") && \
	  build/tools/kadrix demo "$$dir" && \
	  echo && echo "The demo wrote its files to $$dir"

# PREFIX is where the files go (default /usr/local); DESTDIR stages them.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

clean:
	rm -rf build
