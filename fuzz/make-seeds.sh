#!/usr/bin/env bash
# Writes the fuzzers' starting inputs into DIR: a small BMP of every odd kind
# the end-to-end tests know (program/), small PNGs and TIFFs of every kind
# the codec tests make (png/, tiff/: their encoders, run by Debian's
# Python 3 with Pillow), and pixel runs for the per-pixel path (pixels/).
#
#   fuzz/make-seeds.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir/program" "$dir/pixels"

# Every byte below is written as a printf escape, \xNN (four characters a
# byte), so that pieces can be cut by length before printf makes them bytes.
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { le16 $(($1 & 0xFFFF)); le16 $(($1 >> 16 & 0xFFFF)); }

# header WIDTH HEIGHT [BITS] [OFFSET] [INFO_SIZE]: the 54-byte header block.
header() {
  local w=$1 h=$2 bits=${3:-24} off=${4:-54} info=${5:-40}
  printf '\\x42\\x4d'
  le32 0; le32 0; le32 "$off"; le32 "$info"; le32 "$w"; le32 $((h & 0xFFFFFFFF))
  le16 1; le16 "$bits"; le32 0; le32 0; le32 2835; le32 2835; le32 0; le32 0
}

# Two rows of five pixels (blue, green, red), one padding byte each.
rows='\x00\x00\xff\xff\x00\x00\x00\xff\xff\x00\x80\xff\x32\x00\x00\xab'
rows+='\x01\x00\xff\x00\x01\xff\x0a\x09\x0a\x09\x0a\x0a\xb9\xbe\xc8\xcd'

seed() { printf "$2" >"$dir/program/$1.bmp"; }
seed map "$(header 5 2)$rows"
seed top-down "$(header 5 -2)$rows"
seed larger-header "$(header 5 2 24 70 56)$(printf '\\x00%.0s' {1..16})$rows"
seed colour-table "$(header 5 2 24 62)\x00\x00\x00\x00\xff\xff\xff\x00$rows"
seed zero-width "$(header 0 3)"
seed short "$(header 5 2 | head -c $((4 * 30)))"
seed cut-in-pixel "$(header 5 2)${rows:0:40}"
seed padding-only-end "$(header 5 2)${rows:0:$((${#rows} - 4))}"
seed 8-bit "$(header 5 2 8 62)\x00\x00\xff\x00\xff\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00"
seed 32-bit "$(header 2 1 32)\x00\x00\xff\x00\xff\x00\x00\x00"
seed not-bmp '\x50\x4b\x03\x04\x00\x00\x00\x00'

/usr/bin/python3 "$(dirname "$0")/../tests/codecs/codecs_test.py" --seeds "$dir"

# Pixel runs: a call-length count, the lengths, the pixels.
printf "\x02\x01\x10$rows$rows" >"$dir/pixels/two-calls"
printf "\x00$rows" >"$dir/pixels/one-call"
