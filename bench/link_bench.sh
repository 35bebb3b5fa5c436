#!/usr/bin/env bash
# What `link` adds on top of the attached data, both ways, against its floor:
#   bench/link_bench.sh [VORLAN_PACK] [MIB] [RUNS]
# The attached data are MIB (default 60) MiB of random bytes; link does not
# decode them. Each case runs RUNS times (default 5), alternating, and the
# median and minimum wall times are printed, with the floor a plain copy of
# the same file on the same filesystem (cp --reflink=never) plus, as both
# ways hash the data once for the identity the launcher carries, sha256sum
# of it (coreutils' own SHA-256, so a floor of the same work, not of the
# same code).
set -euo pipefail
pack=${1:-out/vorlan-pack}
mib=${2:-60}
runs=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((mib << 20)) /dev/urandom >"$work/attached"

declare -A samples
time_one() {  # label, command...
  local label=$1 start end
  shift
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  samples[$label]+="$(( (end - start) / 1000 )) "
}
for ((i = 0; i < runs; ++i)); do
  rm -f "$work"/out-*
  time_one "floor: cp of the data" cp --reflink=never "$work/attached" "$work/out-copy"
  time_one "floor: sha256sum of the data" sha256sum "$work/attached"
  time_one "link (written from the prebuilt image)" "$pack" link "$work/attached" -o "$work/out-written"
  time_one "link --link-with-compiler" "$pack" link "$work/attached" -o "$work/out-linked" --link-with-compiler
done
printf '%s MiB of attached data, %d runs each\n' "$mib" "$runs"
for label in "floor: cp of the data" "floor: sha256sum of the data" "link (written from the prebuilt image)" "link --link-with-compiler"; do
  read -r -a values <<<"${samples[$label]}"
  sorted=$(printf '%s\n' "${values[@]}" | sort -n)
  median=$(sed -n "$(( (${#values[@]} + 1) / 2 ))p" <<<"$sorted")
  minimum=$(head -1 <<<"$sorted")
  printf '%-42s median %8.3f s  min %8.3f s\n' "$label" "$(awk "BEGIN { print $median / 1e6 }")" \
    "$(awk "BEGIN { print $minimum / 1e6 }")"
done
printf 'sizes: written %d bytes, linked %d bytes\n' "$(stat -c %s "$work/out-written")" \
  "$(stat -c %s "$work/out-linked")"
