#!/usr/bin/env bash
# Size, packing time and cold start on three real trees, each paired with its
# reference in the same run:
#   bench/trees_bench.sh [VORLAN_PACK] [LEVEL] [RUNS] [TREES] [BASE_PACK]
# TREES (default "python git node"): Debian's Python 3 with its library
# (/usr/bin/python3.X and /usr/lib/python3.X), git with libexec/git-core
# (/usr/bin/git and /usr/lib/git-core), Node with npm (/usr/bin/node and
# /usr/lib/node_modules); a tree whose files are missing is skipped. Copied
# with cp -a, so hard links, symbolic links and times stay as installed.
#
# For each tree:
# - size: the attached data (vorlan-pack payload) against `tar -cf - | zstd
#   -LEVEL --long=27` of the same tree (tar stores a hard link once too);
# - packing: wall time of `vorlan-pack payload` (every thread) against
#   `tar -cf - | zstd -LEVEL --single-thread`, in turns;
# - cold start: the launcher started into an empty target (removed between
#   runs, untimed) against `tar -xf` of the uncompressed tree, in turns,
#   RUNS times, medians; the launcher's peak resident memory (the largest
#   ru_maxrss of its runs); and the cold start limited to 1 CPU and to 2 (and
#   4 where there are) with taskset, whose affinity mask sets how many
#   threads decode frames.
# Given BASE_PACK (another build of vorlan-pack, the one before a change),
# its attached data's size and its cold start are shown beside, the cold
# starts in turns.
set -euo pipefail
pack=$(realpath "${1:-out/vorlan-pack}")
level=${2:-19}
runs=${3:-5}
trees=${4:-python git node}
base=${5:+$(realpath "$5")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpus=$(nproc)

make_tree() {  # name -> prints the main program, or nothing when missing
  local tree=$work/$1
  case $1 in
    python)
      local python
      python=$(readlink -f /usr/bin/python3 2>/dev/null) || return 0
      [ -d "/usr/lib/$(basename "$python")" ] || return 0
      mkdir -p "$tree/bin" "$tree/lib"
      cp -a "$python" "$tree/bin/python3"
      cp -a "/usr/lib/$(basename "$python")" "$tree/lib/"
      printf '#!/bin/sh\nexec "$(dirname "$0")/bin/python3" "$@"\n' >"$tree/run"
      chmod +x "$tree/run"
      echo run ;;
    git)
      [ -x /usr/bin/git ] && [ -d /usr/lib/git-core ] || return 0
      mkdir -p "$tree/bin" "$tree/libexec"
      cp -a /usr/bin/git "$tree/bin/"
      cp -a /usr/lib/git-core "$tree/libexec/"
      echo bin/git ;;
    node)
      [ -x /usr/bin/node ] && [ -d /usr/lib/node_modules ] || return 0
      mkdir -p "$tree/bin" "$tree/lib"
      cp -a /usr/bin/node "$tree/bin/"
      cp -a /usr/lib/node_modules "$tree/lib/"
      echo bin/node ;;
  esac
}

seconds() {  # command... -> wall seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for name in $trees; do
  main=$(make_tree "$name")
  if [ -z "$main" ]; then
    echo "$name: skipped (not installed)"
    continue
  fi
  tree=$work/$name
  echo "== $name: $(find "$tree" -type f | wc -l) files, $(find "$tree" -type l | wc -l) links," \
       "$(du -sb "$tree" | cut -f1) bytes"
  tar -C "$work" -cf "$work/$name.tar" "$name"

  # Packing, in turns with its floor; the size of each.
  pack_times=() floor_times=()
  for round in 1 2; do
    pack_times+=("$(seconds "$pack" payload "$tree" --main "$main" -o "$work/$name.attached" --level "$level" --quiet)")
    floor_times+=("$(seconds bash -c "tar -C '$work' -cf - '$name' | zstd -q -$level --single-thread -o '$work/$name.st.zst' -f")")
  done
  tar -C "$work" -cf - "$name" | zstd -q "-$level" --long=27 -o "$work/$name.tar.zst" -f
  attached=$(stat -c %s "$work/$name.attached")
  reference=$(stat -c %s "$work/$name.tar.zst")
  pack_s=$(printf '%s\n' "${pack_times[@]}" | median)
  floor_s=$(printf '%s\n' "${floor_times[@]}" | median)
  printf 'size: attached data %d bytes, tar | zstd -%s --long=27 %d bytes: %.3fx (target <= 1.03)\n' \
    "$attached" "$level" "$reference" "$(echo "$attached / $reference" | bc -l)"
  printf 'packing: vorlan-pack payload %.1f s, tar | zstd -%s --single-thread %.1f s: %.2fx (target <= 0.60)\n' \
    "$pack_s" "$level" "$floor_s" "$(echo "$pack_s / $floor_s" | bc -l)"

  # Cold starts against tar -xf of the uncompressed tree, in turns.
  "$pack" link "$work/$name.attached" -o "$work/$name.run" --target-spec "$work/target" --quiet
  if [ -n "$base" ]; then
    "$base" payload "$tree" --main "$main" -o "$work/$name.base-attached" --level "$level" --quiet
    "$base" link "$work/$name.base-attached" -o "$work/$name.base" --target-spec "$work/target" --quiet
    printf 'base: attached data %d bytes: %.3fx of tar | zstd\n' "$(stat -c %s "$work/$name.base-attached")" \
      "$(echo "$(stat -c %s "$work/$name.base-attached") / $reference" | bc -l)"
  fi
  cold() {  # taskset CPU list or "", launcher -> seconds; the target is removed first
    rm -rf "$work/target"
    if [ -n "$1" ]; then
      seconds taskset -c "$1" "$2" --version
    else
      seconds "$2" --version
    fi
  }
  starts=() floors=() bases=() peak=0
  for run in $(seq "$runs"); do
    starts+=("$(cold "" "$work/$name.run")")
    if [ -n "$base" ]; then bases+=("$(cold "" "$work/$name.base")"); fi
    rm -rf "$work/extract" && mkdir "$work/extract"
    floors+=("$(seconds tar -C "$work/extract" -xf "$work/$name.tar")")
    rm -rf "$work/target"
    /usr/bin/time -f '%M' -o "$work/rss" "$work/$name.run" --version >/dev/null 2>&1
    rss=$(tail -1 "$work/rss")
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  start_s=$(printf '%s\n' "${starts[@]}" | median)
  floor_s=$(printf '%s\n' "${floors[@]}" | median)
  printf 'cold start %.3f s, tar -xf %.3f s: %.2fx (target: no slower than today); peak resident %d KiB\n' \
    "$start_s" "$floor_s" "$(echo "$start_s / $floor_s" | bc -l)" "$peak"
  if [ -n "$base" ]; then
    base_s=$(printf '%s\n' "${bases[@]}" | median)
    printf 'base cold start %.3f s: %.2fx of tar -xf\n' "$base_s" "$(echo "$base_s / $floor_s" | bc -l)"
  fi
  line="cold start by CPUs:"
  one=""
  for count in 1 2 4; do
    [ "$count" -le "$cpus" ] || continue
    times=()
    for run in $(seq "$runs"); do times+=("$(cold "0-$((count - 1))" "$work/$name.run")"); done
    t=$(printf '%s\n' "${times[@]}" | median)
    [ -z "$one" ] && one=$t
    line+=$(printf ' %d: %.3f s (%.2fx)' "$count" "$t" "$(echo "$one / $t" | bc -l)")
  done
  echo "$line"
  rm -rf "$work/target" "$work/extract" "$work/$name.tar" "$tree"
done
