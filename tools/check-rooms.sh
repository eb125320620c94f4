#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The house's one-way rule, checked on the sources: every folder of src/ is
# a room, and a file includes only its own room and the rooms below it that
# the table names (and what those may include). The emulated PC's rooms
# link in CMake what the table lets them include, and no CMake file names
# an archive twice in one link. Prints each breach; fails when there is one.
#   tools/check-rooms.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# room: the rooms it may include, directly; what they may include it may
# too. From the ground up.
rooms='
platform:
record: platform
frame: record
bootread: frame
snapshot: bootread
ops: snapshot
main: ops
pc/common: platform
pc/interfaces: pc/common
pc/cpu: pc/common
pc/disk: pc/interfaces
pc/fat: pc/interfaces
pc/dos: pc/fat pc/cpu
pc/host: pc/dos
pc/bios: pc/disk pc/host
pc/settings: pc/bios
pc/board: pc/settings
dos16: platform
inspect: ops pc/board
archive: inspect
programs: archive
'

status=0

# Every quoted include of src/, as FILE<TAB>INCLUDED PATH.
includes=$(find src -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.S' \) -print0 |
  xargs -0 awk '/^[ \t]*#[ \t]*include[ \t]*"/ { split($0, q, "\""); print FILENAME "\t" q[2] }')

# CMake's link lines and lists (target_link_libraries, korvelt_room, set),
# each as one line of words: the file, the command, its arguments. A build
# directory, whatever its name (a package build's obj-*), is no source.
links=$(find . \( -name .git -o -type d -exec test -e {}/CMakeCache.txt \; \) -prune -o \
  \( -name CMakeLists.txt -o -name '*.cmake' \) -print0 |
  xargs -0 awk '
    { sub(/(^|[ \t])#.*/, ""); text[FILENAME] = text[FILENAME] " " $0 }
    END {
      for (f in text) {
        s = text[f]
        while (match(s, /(set|target_link_libraries|korvelt_room)\([^)]*\)/)) {
          call = substr(s, RSTART, RLENGTH); s = substr(s, RSTART + RLENGTH)
          gsub(/[()]/, " ", call); n = split(call, w, /[ \t]+/)
          line = f
          for (i = 1; i <= n; i++) if (w[i] != "") line = line " " w[i]
          print line
        }
      }
    }')

printf '%s\n' "$rooms" | awk -v includes="$includes" -v links="$links" '
  # The rooms a room may include: itself and the closure of its table row.
  function reach(r,    i, n, d) {
    if (r in done) return
    done[r] = 1; may[r, r] = 1
    n = split(direct[r], d, " ")
    for (i = 1; i <= n; i++) {
      reach(d[i])
      for (x in room) if ((d[i], x) in may) may[r, x] = 1
    }
  }
  # The room of a path below src/: the longest room that begins it.
  function room_of(path,    best, r) {
    best = ""
    for (r in room)
      if (index(path, r "/") == 1 && length(r) > length(best)) best = r
    return best
  }
  /:/ { r = $1; sub(/:$/, "", r); room[r] = 1; d = $0; sub(/^[^:]*:/, "", d); direct[r] = d }
  END {
    for (r in room) reach(r)
    n = split(includes, lines, "\n")
    for (i = 1; i <= n; i++) {
      if (lines[i] == "") continue
      split(lines[i], f, "\t")
      from = room_of(substr(f[1], 5))
      if (from == "") { print f[1] ": its folder is no room of tools/check-rooms.sh"; bad = 1; continue }
      to = room_of(f[2])
      if (to == "") {
        # A file of its own folder, or one beside a shim, named without a room.
        if (f[2] !~ /\//) continue
        print f[1] ": includes \"" f[2] "\", which lies in no room"; bad = 1; continue
      }
      if (!((from, to) in may)) { print f[1] ": room " from " includes \"" f[2] "\" of room " to; bad = 1 }
    }
    # Named archives, each once per link; and a room of the PC links only
    # rooms it may include.
    n = split(links, lines, "\n")
    for (i = 1; i <= n; i++) {
      m = split(lines[i], w, " ")
      if (w[2] == "set") { list[w[3]] = lines[i]; continue }
    }
    for (i = 1; i <= n; i++) {
      m = split(lines[i], w, " ")
      if (w[2] != "target_link_libraries" && w[2] != "korvelt_room") continue
      split("", seen); words = ""
      for (j = w[2] == "korvelt_room" ? 5 : 4; j <= m; j++) {
        if (w[j] ~ /^(PRIVATE|PUBLIC|INTERFACE)$/) continue
        if (w[j] ~ /^\$\{[A-Za-z_]+\}$/) {
          v = substr(w[j], 3, length(w[j]) - 3)
          if (v in list) {
            k = split(list[v], e, " ")
            for (q = 4; q <= k; q++) if (e[q] != "PARENT_SCOPE") words = words " " e[q]
            continue
          }
        }
        words = words " " w[j]
      }
      k = split(words, e, " ")
      for (q = 1; q <= k; q++) {
        if (e[q] in seen) { print w[1] ": target_link_libraries(" w[3] ") names " e[q] " twice"; bad = 1 }
        seen[e[q]] = 1
      }
      if (w[3] ~ /^korvelt_pc_/) {
        self = "pc/" substr(w[3], 12)
        for (q = 1; q <= k; q++)
          if (e[q] ~ /^korvelt_pc_/ && !((self, "pc/" substr(e[q], 12)) in may)) {
            print w[1] ": room " self " links " e[q] ", a room it may not include"; bad = 1
          }
      }
    }
    exit bad
  }' || status=1
exit $status
