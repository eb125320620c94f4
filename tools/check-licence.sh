#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file of the project's own says its licence in an
# SPDX-License-Identifier line near its top; FreeDOS's files kept for the
# tests carry their own licence and are not ours to mark. Prints each file
# without one; fails when there is one.
#   tools/check-licence.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

status=0
while IFS= read -r -d '' f; do
  case $f in
    tests/oracle/freedos/*) continue ;;
  esac
  if ! head -n 5 -- "$f" | grep -q 'SPDX-License-Identifier:'; then
    echo "$f: no SPDX-License-Identifier line in its first five lines"
    status=1
  fi
done < <(find CMakeLists.txt .ci src tests tools fuzz bench \
  \( -type d -exec test -e {}/CMakeCache.txt \; -prune \) -o -type f \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.S' -o -name '*.sh' -o -name '*.ld' \
  -o -name '*.cmake' -o -name '*.asm' -o -name '*.py' -o -name CMakeLists.txt -o -path .ci/run \) \
  -print0 2>/dev/null)
exit $status
