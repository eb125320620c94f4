#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Rebuilds the seed corpus in fuzz/corpus/ from real images made with
# mkfs.fat, mtools and sfdisk, and checksum files made by korvelt itself.
# Run from anywhere: fuzz/make_corpus.sh [path to a built korvelt]. The
# corpus is committed; this script only says how it was made.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
korvelt="$(realpath "${1:-$here/../build/korvelt}")"
corpus="$here/corpus"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 TZ=UTC0 PATH="$PATH:/usr/sbin:/sbin" SOURCE_DATE_EPOCH=802268400
cd "$work"

# The bytes of a file without its trailing zeros: the harnesses read what
# the input lacks as zeros.
trim() { perl -0777 -pe 's/\0+\z//' "$1"; }

# Small system files and a shell, as a DOS boot disk holds them.
printf 'IO.SYS placeholder of the fuzz corpus\r\n' >IO.SYS
printf 'MSDOS.SYS placeholder\r\n' >MSDOS.SYS
head -c 1500 /dev/zero | tr '\0' 'C' >COMMAND.COM
head -c 2500 /dev/zero | tr '\0' 'K' >KORVELT.EXE
printf 'a file in a subdirectory\r\n' >README.TXT

# Puts the files of a boot disk on the volume `image@@offset`.
fill_volume() {
  local v="$1"
  mcopy -i "$v" IO.SYS MSDOS.SYS COMMAND.COM KORVELT.EXE ::/
  mattrib -i "$v" +h +s +r ::/IO.SYS
  mattrib -i "$v" +h +s +r ::/MSDOS.SYS
  mmd -i "$v" ::/DOS
  mcopy -i "$v" README.TXT ::/DOS/README.TXT
  mcopy -i "$v" README.TXT "::/DOS/A long name.txt"
  mcopy -i "$v" README.TXT ::/GONE.TXT
  mdel -i "$v" ::/GONE.TXT
}

# fat_fuzz: two control bytes (no failing request), then the volume.
mkdir -p "$corpus/fat_fuzz"
fat_seed() {
  local name="$1"
  shift
  rm -f v.img
  local blocks="$1"
  shift
  mkfs.fat --invariant "$@" -C v.img "$blocks" >/dev/null
  fill_volume v.img
  { printf '\0\0'; trim v.img; } >"$corpus/fat_fuzz/$name"
}
fat_seed fat12_small 64 -f 1 -r 16 -s 1 -n SMALL
fat_seed fat12_two_fats 128 -f 2 -r 32 -s 2 -n TWOFATS
fat_seed fat16 2200 -F 16 -f 1 -r 16 -s 1 -n FAT16
# The smallest FAT32 with one FAT: its FAT alone is 524 sectors.
fat_seed fat32 33792 -F 32 -f 1 -R 8 -s 1 -n FAT32

# disk_fuzz: records of a 32-bit sector number and the sector, for each
# sector that is not all zeros; bit 31 marks the floppy's sectors.
mkdir -p "$corpus/disk_fuzz"
records() {
  perl -e 'open(my $f, "<", $ARGV[0]) or die; binmode $f; my ($lba, $s) = (0);
    while (read($f, $s, 512) == 512) { print pack("V", $lba | $ARGV[1]), $s if $s =~ /[^\0]/; $lba++ }' "$1" "$2"
}
disk_sectors=16128
partitioned() {
  rm -f hd.img
  truncate -s $((disk_sectors * 512)) hd.img
  sfdisk -q --no-reread --no-tell-kernel hd.img <<PARTS
label: dos
label-id: 0x4b4f5256
start=63, size=3969, type=6, bootable
start=4032, size=12096, type=5
start=4095, size=3969, type=6
start=8127, size=8001, type=1
PARTS
  for start in 63 4095 8127; do
    size=$(sfdisk -d hd.img | awk -v s="$start" '$4 == s"," { gsub(",", "", $6); print $6 }')
    mkfs.fat --invariant --offset="$start" -h "$start" hd.img $((size / 2)) >/dev/null 2>&1
  done
  fill_volume "hd.img@@$((63 * 512))"
  mcopy -i "hd.img@@$((4095 * 512))" README.TXT ::/D.TXT
  mcopy -i "hd.img@@$((8127 * 512))" README.TXT ::/E.TXT
}
rm -f fd.img
mkfs.fat --invariant -n FLOPPY -C fd.img 1440 >/dev/null
fill_volume fd.img

partitioned
{ records hd.img 0; records fd.img $((1 << 31)); } >"$corpus/disk_fuzz/chain_and_floppy"
# The second extended boot record links to itself: type 05h, start 4032
# from the extended partition's start, 63 sectors.
printf '\5\0\0\0\300\17\0\0\77\0\0\0' |
  dd of=hd.img bs=1 seek=$((8064 * 512 + 446 + 16 + 4)) conv=notrunc status=none
records hd.img 0 >"$corpus/disk_fuzz/looping_chain"
# A disk formatted whole, without a partition table.
rm -f hd.img
mkfs.fat --invariant -C hd.img $((disk_sectors / 2)) >/dev/null
fill_volume hd.img
records hd.img 0 >"$corpus/disk_fuzz/no_partition_table"

# place_fuzz: the same records, bit 31 naming the second hard disk (the
# floppy becomes a disk formatted whole), and two partitioned disks.
mkdir -p "$corpus/place_fuzz"
cp "$corpus/disk_fuzz/"* "$corpus/place_fuzz/"
partitioned
{ records hd.img 0; records hd.img $((1 << 31)); } >"$corpus/place_fuzz/two_partitioned_disks"

# record_fuzz: checksum files written by korvelt -i on the disk and the
# floppy above, and a track of the emergency scan with two of them in it.
mkdir -p "$corpus/record_fuzz"
partitioned
# The program file is the one on the disk, so that the records do not
# depend on the build that made them.
run_korvelt() { env -i KORVELT_CLOCK="1995-06-15 12:30:00" "$@" "$korvelt" -i >/dev/null; }
run_korvelt KORVELT_HD0=hd.img 'KORVELT_SELF=C:\KORVELT.EXE'
mcopy -i "hd.img@@$((63 * 512))" ::/KORVELT.DAT "$corpus/record_fuzz/hard_disk"
run_korvelt KORVELT_FD0=fd.img 'KORVELT_SELF=A:\KORVELT.EXE' 'COMSPEC=A:\COMMAND.COM'
mcopy -i fd.img ::/KORVELT.DAT "$corpus/record_fuzz/floppy"
{
  head -c 1024 /dev/zero
  cat "$corpus/record_fuzz/hard_disk"
  head -c 512 /dev/zero
  cat "$corpus/record_fuzz/floppy"
  head -c 2048 /dev/zero
} >"$corpus/record_fuzz/track"

# emergency_fuzz: the track that fails (none), then a disk of 17 sectors a
# track with checksum files at sector boundaries: an older one and a newer
# one that runs into the next track, and one that runs into the next
# cylinder.
mkdir -p "$corpus/emergency_fuzz"
env -i KORVELT_CLOCK="1996-01-01 08:00:00" KORVELT_HD0=hd.img 'KORVELT_SELF=C:\KORVELT.EXE' "$korvelt" -i >/dev/null 2>&1 <<<y
mcopy -i "hd.img@@$((63 * 512))" ::/KORVELT.DAT newer.dat
at_sector() { dd of="$2" bs=512 seek="$3" conv=notrunc status=none <"$1"; }
rm -f scan.img
at_sector "$corpus/record_fuzz/hard_disk" scan.img 2
at_sector newer.dat scan.img 15
{ printf '\0'; cat scan.img; } >"$corpus/emergency_fuzz/two_records"
rm -f scan.img
at_sector newer.dat scan.img 32
{ printf '\0'; cat scan.img; } >"$corpus/emergency_fuzz/across_cylinders"

# load_fuzz: the operation (test, quick test, repair), then a checksum file.
mkdir -p "$corpus/load_fuzz"
{ printf '\0'; cat "$corpus/record_fuzz/hard_disk"; } >"$corpus/load_fuzz/test"
{ printf '\1'; cat "$corpus/record_fuzz/floppy"; } >"$corpus/load_fuzz/quick_test_of_another_drive"
{ printf '\2'; cat newer.dat; } >"$corpus/load_fuzz/repair"

# nbd_fuzz: what a server sends (the handshake, then replies to the
# harness's requests as the client makes them, cookies counted from 1), a
# server of simple replies and one of structured replies that tells the
# allocation of its blocks, and heads of images made by qemu-img, which the
# harness also reads as image files.
mkdir -p "$corpus/nbd_fuzz"
perl -e '
  my $dir = shift;
  sub option_reply { my ($type, $data, $option) = @_; pack("Q>NNN", 0x3e889045565a9, $option // 7, $type, length $data) . $data }
  sub export_info { option_reply(3, pack("nQ>n", 0, $_[0], 1 | 4)) }
  sub block_info { option_reply(3, pack("nNNN", 3, @_)) }
  sub simple { my ($cookie, $error, $data) = @_; pack("NNQ>", 0x67446698, $error, $cookie) . $data }
  sub chunk { my ($cookie, $type, $payload, $done) = @_; pack("NnnQ>N", 0x668e33ef, $done // 1, $type, $cookie, length $payload) . $payload }
  sub data { my ($cookie, $offset, $bytes, $done) = @_; chunk($cookie, 1, pack("Q>", $offset) . ("d" x $bytes), $done) }
  sub hole { my ($cookie, $offset, $bytes, $done) = @_; chunk($cookie, 2, pack("Q>N", $offset, $bytes), $done) }
  my $greeting = "NBDMAGICIHAVEOPT" . pack("n", 3);
  # A fixed-newstyle server that knows no structured replies.
  my $fixed = $greeting . option_reply(0x80000001, "", 8);
  my $go = $fixed . export_info(1 << 20) . option_reply(1, "");
  # Reads of 512 and 2048 bytes, the read-ahead in pieces of 4096, a jump
  # back, a read larger than a piece, a write, a flush, the last sector.
  my $replies = simple(1, 0, "\0" x 512) . simple(2, 0, "\0" x 2048) .
    join("", map { simple($_, 0, "\0" x 4096) } 3 .. 7) . simple(8, 0, "\0" x 1000) .
    simple(9, 0, "\0" x 32256) . simple(10, 0, "") . simple(11, 0, "") . simple(12, 0, "\0" x 512);
  # Structured replies, the allocation as context 1: zeros in [4096, 8192),
  # which the reads then skip.
  my $structured_go = $greeting . option_reply(1, "", 8) . option_reply(4, pack("N", 1) . "base:allocation", 10) .
    option_reply(1, "", 10) . export_info(1 << 20) . option_reply(1, "");
  my $status = chunk(2, 5, pack("NNNNNNN", 1, 3584, 0, 4096, 3, 1040384, 0));
  my $chunks = data(1, 0, 512) . $status . data(3, 512, 2048) . data(4, 2560, 1536) .
    join("", map { data($_, 8192 + 4096 * ($_ - 5), 4096) } 5 .. 8) .
    data(9, 503, 500, 0) . data(9, 3, 500) .
    data(10, 0, 4096, 0) . hole(10, 4096, 4096, 0) . data(10, 8192, 24064) .
    simple(11, 0, "") . simple(12, 0, "") . data(13, 1048064, 512, 0) . chunk(13, 0, "");
  my %seeds = (
    go => $go,
    go_replies => $go . $replies,
    go_block_sizes => $fixed . block_info(512, 4096, 65536) . export_info(1 << 20) . option_reply(1, "") . $replies,
    unknown_export => $fixed . option_reply(0x80000006, "no such export"),
    go_unsupported => $fixed . option_reply(0x80000001, "") . pack("Q>n", 1 << 20, 1) . $replies,
    plain_newstyle => "NBDMAGICIHAVEOPT" . pack("n", 0) . pack("Q>n", 1 << 20, 1) . ("\0" x 124),
    error_reply => $go . simple(1, 5, "") . simple(2, 0, "x" x 2048),
    structured => $structured_go . $chunks,
    structured_error => $structured_go . chunk(1, 0x8001, pack("Nn", 5, 4) . "oops") . $status . data(3, 512, 2048),
  );
  for my $name (keys %seeds) {
    open(my $f, ">", "$dir/$name") or die; binmode $f; print $f $seeds{$name}; close $f;
  }' "$corpus/nbd_fuzz"
for f in qcow2 vmdk vdi vpc vhdx; do
  qemu-img create -q -f "$f" "head.$f" 10M
  head -c 4096 "head.$f" >"$corpus/nbd_fuzz/image_$f"
done

# readers_fuzz: an image file's size, then the records of its sectors that
# are not all zeros: each format a map reads, written by qemu-io (data, a
# stretch written as zeros, the last sector), and a qcow2 of compressed
# clusters, which the map leaves to qemu-nbd.
mkdir -p "$corpus/readers_fuzz"
image_seed() {   # NAME FORMAT qemu-img options...
  local name=$1 format=$2
  shift 2
  rm -f "img.$name"
  qemu-img create -q -f "$format" "$@" "img.$name" 4M
  qemu-io -f "$format" -c "write -P 0x11 0 3k" -c "write -P 0x22 1M 1k" -c "write -z 2M 64k" \
    -c "write -P 0x33 $((4 * 1024 * 1024 - 512)) 512" "img.$name" >/dev/null
  { perl -e 'print pack("V", -s $ARGV[0])' "img.$name"; records "img.$name" 0; } >"$corpus/readers_fuzz/$name"
}
image_seed qcow2 qcow2 -o cluster_size=4k
image_seed qcow2_v2 qcow2 -o compat=0.10,cluster_size=512
image_seed vdi vdi
image_seed vdi_static vdi -o static=on
image_seed vhdx vhdx -o block_size=1M,log_size=1M
image_seed vhdx_fixed vhdx -o subformat=fixed,block_size=1M,log_size=1M
image_seed vmdk vmdk -o zeroed_grain=on
# A VMDK descriptor and its one extent, renamed "extent": the harness's
# second file, whose records have bit 31 of their number set.
vmdk_seed() {   # NAME SUBFORMAT
  rm -rf vmdk.d
  mkdir vmdk.d
  qemu-img create -q -f vmdk -o "subformat=$2" vmdk.d/image 4M
  local old
  old=$(sed -n 's/^RW [0-9]* [A-Z]* "\(.*\)".*/\1/p' vmdk.d/image)
  mv "vmdk.d/$old" vmdk.d/extent
  sed -i "s/\"$old\"/\"extent\"/" vmdk.d/image
  qemu-io -f vmdk -c "write -P 0x11 0 3k" -c "write -P 0x22 1M 1k" vmdk.d/image >/dev/null
  { perl -e 'print pack("V", -s $ARGV[0])' vmdk.d/image; records vmdk.d/image 0; records vmdk.d/extent $((1 << 31)); } \
    >"$corpus/readers_fuzz/$1"
}
vmdk_seed vmdk_flat monolithicFlat
vmdk_seed vmdk_split twoGbMaxExtentSparse
qemu-img convert -c -f qcow2 -O qcow2 -o cluster_size=4k img.qcow2 img.compressed
{ perl -e 'print pack("V", -s $ARGV[0])' img.compressed; records img.compressed 0; } \
  >"$corpus/readers_fuzz/qcow2_compressed"

# inspect_fuzz: the two checksum files, and a sidecar of kept sectors.
mkdir -p "$corpus/inspect_fuzz"
cp "$corpus/record_fuzz/hard_disk" "$corpus/record_fuzz/floppy" "$corpus/inspect_fuzz/"
printf '{"format": 1, "kept": "hd0.img.63.bin", "image": "/x/hd0.img", "bios_drive": 128, "time": "\\u00e9", "list": [1, -2.5e3, true, null]}' \
  >"$corpus/inspect_fuzz/sidecar"
