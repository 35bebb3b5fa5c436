#!/usr/bin/env bash
# Regenerates the committed seed corpora fuzz/corpus/payload and
# fuzz/corpus/spec (crafted inputs from make_seeds.cc, plus the attached data
# of examples/hello as the real packer writes it) and the slow inputs in
# fuzz/replay/payload.
#
# The packer comes from out/vorlan-pack when present (another build may be
# running there, so out/ is never rebuilt from here); otherwise the default
# configuration is built into /tmp/vorlan-fuzz-seedbuild.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

source fuzz/common.sh

pack=out/vorlan-pack
if [[ ! -x $pack ]]; then
  build=/tmp/vorlan-fuzz-seedbuild
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target vorlan-pack >/dev/null
  pack=$build/vorlan-pack
fi

mkdir -p out/fuzz
"$cxx" -std=c++20 -O1 -Wall -Wextra -Werror -Isrc fuzz/make_seeds.cc fuzz/entry_stream.cc \
  src/pack/entries.cc src/pack/errors.cc src/pack/fd.cc -lzstd -lz -ldeflate -o out/fuzz/make_seeds

rm -rf fuzz/corpus/payload fuzz/corpus/spec fuzz/replay/payload
mkdir -p fuzz/corpus/payload fuzz/corpus/spec fuzz/replay/payload
out/fuzz/make_seeds fuzz/corpus/payload fuzz/corpus/spec fuzz/replay/payload
"$pack" payload examples/hello --main hello -o fuzz/corpus/payload/hello.qvz

for d in fuzz/corpus/payload fuzz/corpus/spec fuzz/replay/payload; do
  echo "$d: $(find "$d" -type f | wc -l) files, $(cat "$d"/* | wc -c) bytes"
done
