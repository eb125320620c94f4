#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds KORVELT, with every warning an error, and runs every test, under
# AddressSanitizer and UndefinedBehaviorSanitizer. Installs what the tests
# need when it is missing (Debian packages; needs root or sudo for that step
# only).
#   tools/run-tests.sh                      sanitized build in build-asan/
#   KORVELT_SANITIZE=0 tools/run-tests.sh   the plain Release build in build/
#   KORVELT_COM=ON tools/run-tests.sh       fail where KORVELT.COM cannot be built
set -euo pipefail
cd "$(dirname "$0")/.."

. tools/install-missing.sh
install_missing cmake:cmake g++:g++ make:make mcopy:mtools mkfs.fat:dosfstools \
  fsck.fat:dosfstools sfdisk:fdisk /usr/include/gtest/gtest.h:libgtest-dev \
  /usr/include/gmock/gmock.h:libgmock-dev qemu-system-i386:qemu-system-x86 qemu-img:qemu-utils \
  qemu-nbd:qemu-utils qemu-io:qemu-utils as:binutils nbdkit:nbdkit nbdinfo:libnbd-bin \
  nbdcopy:libnbd-bin /usr/include/x86emu.h:libx86emu-dev dosbox:dosbox install-mbr:mbr \
  /usr/lib/syslinux/mbr/mbr.bin:syslinux-common jq:jq groff:groff-base strace:strace nasm:nasm \
  parallel:parallel

jobs=$(nproc 2>/dev/null || echo 2)
# The script's own settings, kept from the programs the tests run: those
# refuse every KORVELT_ name they do not know.
sanitize=${KORVELT_SANITIZE:-1} com=${KORVELT_COM:-AUTO}
unset KORVELT_SANITIZE KORVELT_COM
if [ "$sanitize" = 1 ]; then
  dir=build-asan
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKORVELT_SANITIZE=ON -DKORVELT_TESTS=ON -DKORVELT_WERROR=ON \
    -DKORVELT_COM="$com" >/dev/null
else
  dir=build
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKORVELT_TESTS=ON -DKORVELT_WERROR=ON -DKORVELT_COM="$com" >/dev/null
fi
cmake --build "$dir" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
