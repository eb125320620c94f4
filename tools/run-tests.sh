#!/usr/bin/env bash
# Builds KORVELT and runs every test. Installs what the tests need when it is
# missing (Debian packages; needs root or sudo for that step only).
#   tools/run-tests.sh            plain build in build/
#   KORVELT_SANITIZE=1 tools/run-tests.sh   AddressSanitizer + UBSan in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

. tools/install-missing.sh
install_missing cmake:cmake g++:g++ make:make mcopy:mtools mkfs.fat:dosfstools \
  fsck.fat:dosfstools sfdisk:fdisk qemu-img:qemu-utils /usr/include/gtest/gtest.h:libgtest-dev \
  /usr/include/gmock/gmock.h:libgmock-dev

jobs=$(nproc 2>/dev/null || echo 2)
if [ "${KORVELT_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKORVELT_SANITIZE=ON >/dev/null
else
  dir=build
  cmake -S . -B "$dir" >/dev/null
fi
cmake --build "$dir" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
