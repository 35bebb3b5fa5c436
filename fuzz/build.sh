#!/usr/bin/env bash
# Builds the libFuzzer targets into out/fuzz/ with clang, AddressSanitizer and
# UBSan: out/fuzz/payload_fuzz, out/fuzz/spec_fuzz.bin, out/fuzz/launcher_fuzz
# and out/fuzz/index_fuzz. Separate from the CMake build, which uses gcc.
# Rebuilds only what is older than its sources.
#
# Needs (Debian 12): clang libclang-rt-14-dev libzstd-dev zlib1g-dev libdeflate-dev.
# VORLAN_FUZZ_CXX overrides the compiler.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

source fuzz/common.sh

out=out/fuzz
mkdir -p "$out/obj"

# -fno-sanitize-recover: a UBSan finding must stop the run like any crash,
# not scroll past in the log.
# shellcheck disable=SC2054  # the commas belong to -fsanitize
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -DVORLAN_FUZZING -Isrc -Wall -Wextra)
# The launcher's modules short of main and the child supervision: whatever
# files they gain are picked up.
modules=(src/base/*.cc src/pathspec/*.cc src/tree/*.cc src/builds/*.cc src/payload/*.cc src/index/*.cc src/reuse/*.cc
         src/unpack/*.cc)
# The packer's readers of launchers and of the index, and what they use.
pack_modules=(src/image/elf.cc src/image/arch.cc src/pack/inspect.cc src/pack/listing.cc src/pack/index.cc src/pack/entries.cc
              src/image/errors.cc src/pack/fd.cc src/pack/naming.cc src/pack/identity.cc src/pack/signals.cc
              src/pack/installed.cc src/pack/attached.cc src/pack/output.cc src/pack/exclude.cc
              src/pack/progress.cc)

# Coarse but safe: any header under src/ or fuzz/, or this script, counts as
# an input of every object.
stale() {
  local target=$1; shift
  [[ ! -e $target ]] && return 0
  local input
  for input in "$@" fuzz/build.sh; do
    [[ $input -nt $target ]] && return 0
  done
  [[ -n $(find src fuzz -name '*.h' -newer "$target" -print -quit) ]]
}

compile() {
  local source=$1 object=$2; shift 2
  if stale "$object" "$source"; then
    echo "  CXX $source"
    "$cxx" "${flags[@]}" "$@" -c "$source" -o "$object.tmp"
    mv "$object.tmp" "$object"
  fi
}

objects=()
for source in "${modules[@]}"; do
  object=$out/obj/$(basename "${source%.cc}").o
  compile "$source" "$object"
  objects+=("$object")
done

pack_objects=()
for source in "${pack_modules[@]}"; do
  object=$out/obj/pack_$(basename "${source%.cc}").o
  compile "$source" "$object"
  pack_objects+=("$object")
done

# The harnesses' own parts: the payload target's sandbox and the entry
# stream code it shares with the seed generator.
helpers=()
for source in fuzz/sandbox.cc fuzz/entry_stream.cc; do
  object=$out/obj/$(basename "${source%.cc}").o
  compile "$source" "$object" -Werror
  helpers+=("$object")
done

# The path spec target's name ends in .bin so that {PROGRAM_BASE} has a suffix to
# cut from /proc/self/exe.
for target in payload_fuzz:payload_fuzz spec_fuzz:spec_fuzz.bin launcher_fuzz:launcher_fuzz index_fuzz:index_fuzz; do
  harness=${target%%:*}
  binary=$out/${target#*:}
  parts=("$out/obj/$harness.o" "${objects[@]}")
  [[ $harness == payload_fuzz ]] && parts+=("${helpers[@]}")
  [[ $harness == launcher_fuzz || $harness == index_fuzz ]] && parts+=("${pack_objects[@]}")
  compile "fuzz/$harness.cc" "$out/obj/$harness.o" -Werror
  if stale "$binary" "${parts[@]}"; then
    echo "  LINK $binary"
    "$cxx" "${flags[@]}" "${parts[@]}" -lzstd -lz -ldeflate -o "$binary.tmp"
    mv "$binary.tmp" "$binary"
  fi
done
