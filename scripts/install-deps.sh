#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it runs
# apt-get; otherwise it prints the exact command for what is missing and fails.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  libtiff-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev
  libgtest-dev libbenchmark-dev
  # video through FFmpeg's libraries (optional in CMake; H.264 through libavcodec's libx264)
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  # kadrix view: its HTTP server, and the browser its tests drive
  libcpp-httplib-dev chromium nodejs
  # test peers
  ffmpeg imagemagick pngcheck libtiff-tools libjpeg-turbo-progs mjpegtools
  gdal-bin openimageio-tools libvips-tools graphicsmagick netpbm
  python3 python3-pil python3-numpy python3-pytest python3-tifffile python3-pip python3-setuptools man-db
  # dask arrays and frames of the Python package (optional there)
  python3-dask python3-distributed python3-pandas
  # fuzzing, memcheck
  clang libclang-rt-14-dev valgrind
  # the system calls of syncing, seen by the tests
  strace
)

# The browser tests' driver comes from npm (tests/browser/package.json).
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
