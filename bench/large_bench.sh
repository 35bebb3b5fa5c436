#!/usr/bin/env bash
# The large cases on their full sizes: a 3 GiB incompressible file and a
# 6 GiB highly compressible one (sparse in the source tree), packed at
# LEVEL, then a cold start against its floor, `zstd -d | tar -x` of the same
# tree compressed by the zstd command line at the same level, in turns,
# ROUNDS times (default 2). Prints the sizes and the throughput of both.
# Needs about 35 GiB free below TMPDIR (else /tmp).
#   bench/large_bench.sh [VORLAN_PACK] [LEVEL] [ROUNDS]
set -euo pipefail
pack=$(realpath "${1:-out/vorlan-pack}")
level=${2:-1}
rounds=${3:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p app/bin
printf '#!/bin/sh\nexit 0\n' > app/bin/run
chmod 755 app/bin/run
# Incompressible and fast to make: AES-CTR output keyed by a fixed pass.
openssl enc -aes-128-ctr -pass pass:vorlan -nosalt -pbkdf2 -in <(head -c 3221225472 /dev/zero) \
  -out app/noise 2>/dev/null || head -c 3221225472 /dev/urandom > app/noise
truncate -s 6442450944 app/zeros
content=$(( 3221225472 + 6442450944 ))

seconds() { awk "BEGIN { printf \"%.2f\", $1 }"; }
timed() {  # command... ; prints wall seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  seconds "$end - $start"
}

pack_s=$(timed "$pack" pack app --main bin/run -o launcher --level "$level" --target-spec "$work/target" --quiet)
tar -cf - app | zstd -q -"$level" -T0 -o tree.tar.zst
echo "tree: 3 files, $content bytes of content; packed at level $level in $pack_s s"
echo "launcher $(stat -c %s launcher) bytes; tree.tar.zst $(stat -c %s tree.tar.zst) bytes"
uptime

for round in $(seq "$rounds"); do
  rm -rf target extract && sync
  cold=$(timed ./launcher)
  warm=$(timed ./launcher)
  rm -rf target && mkdir extract && sync
  floor=$(timed bash -c "zstd -q -d -c tree.tar.zst | tar -xf - -C extract")
  rm -rf extract
  printf 'round %d: cold start %6.2f s (%6.0f MB/s)   zstd -d | tar -x %6.2f s (%6.0f MB/s)   ratio %.2f   warm start %.2f s\n' \
    "$round" "$cold" "$(seconds "$content / $cold / 1e6")" "$floor" "$(seconds "$content / $floor / 1e6")" \
    "$(seconds "$cold / $floor")" "$warm"
done
uptime
