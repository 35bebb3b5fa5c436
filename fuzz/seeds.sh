#!/usr/bin/env bash
# Regenerates the committed seed corpora fuzz/corpus/payload and
# fuzz/corpus/spec (crafted inputs from make_seeds.cc, plus the attached data
# of examples/hello as the real packer writes it), the slow inputs in
# fuzz/replay/payload, and fuzz/corpus/launcher and fuzz/corpus/index
# (make_reader_seeds.cc, from launchers of examples/hello packed in several
# ways).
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
  src/pack/entries.cc src/image/errors.cc src/pack/fd.cc -lzstd -lz -ldeflate -o out/fuzz/make_seeds

rm -rf fuzz/corpus/payload fuzz/corpus/spec fuzz/replay/payload
mkdir -p fuzz/corpus/payload fuzz/corpus/spec fuzz/replay/payload
out/fuzz/make_seeds fuzz/corpus/payload fuzz/corpus/spec fuzz/replay/payload
"$pack" payload examples/hello --main hello -o fuzz/corpus/payload/hello.qvz

"$cxx" -std=c++20 -O1 -Wall -Wextra -Werror -Isrc -Ifuzz fuzz/make_reader_seeds.cc src/pack/index.cc \
  src/pack/inspect.cc src/image/elf.cc src/image/arch.cc src/pack/entries.cc src/image/errors.cc src/pack/fd.cc \
  src/pack/attached.cc src/pack/output.cc src/pack/progress.cc \
  -lzstd -lz -ldeflate -o out/fuzz/make_reader_seeds
launchers=$(mktemp -d)
trap 'rm -rf "$launchers"' EXIT
"$pack" pack examples/hello --main hello -o "$launchers/hello" --quiet
"$pack" pack examples/hello --main hello -o "$launchers/hello_compiler_linked" --link-with-compiler --quiet
cp "$launchers/hello" "$launchers/hello_stripped"
strip "$launchers/hello_stripped"
"$pack" pack examples/hello --main hello -o "$launchers/hello_settings" --quiet --reuse stat \
  --target-spec '{CACHE_DIR}/hello/{VERSION}' --target-spec '/opt/hello' --keep-builds 3 --stop-grace 0 \
  --forward-signals HUP,USR1 --app-version 1.0
rm -rf fuzz/corpus/launcher fuzz/corpus/index
mkdir -p fuzz/corpus/launcher fuzz/corpus/index
out/fuzz/make_reader_seeds fuzz/corpus/launcher fuzz/corpus/index "$launchers"/*

for d in fuzz/corpus/payload fuzz/corpus/spec fuzz/replay/payload fuzz/corpus/launcher fuzz/corpus/index; do
  echo "$d: $(find "$d" -type f | wc -l) files, $(cat "$d"/* | wc -c) bytes"
done
