#!/usr/bin/env bash
# Packing speed and size against the usual alternative, a tar stream through
# the zstd command line at the same level with all cores:
#   bench/pack_bench.sh [VORLAN_PACK] [LEVEL] [OTHER_VORLAN_PACK] [ROUNDS]
# Generates a reproducible tree of about 64 MiB in 3,500 files (text that
# compresses like source, copies of binaries, incompressible blobs), packs it
# both ways and prints wall time and output size. Given a second packer (the
# static one of out/release, say), it instead packs the tree with both in
# turns, ROUNDS times (default 3), so that both meet the same machine state,
# and checks that they write the same bytes.
set -euo pipefail
pack=${1:-out/vorlan-pack}
level=${2:-19}
other=${3:-}
rounds=${4:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/app" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20240607)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
         for _ in range(4096)]
def text(n):
    out, size = [], 0
    while size < n:
        line = " " * (2 * rng.randint(0, 3)) + " ".join(
            words[rng.randrange(rng.randint(1, len(words)))] for _ in range(rng.randint(3, 12))) + "\n"
        out.append(line)
        size += len(line)
    return "".join(out)[:n].encode()
binaries = [os.path.join(d, f) for d in ("/usr/bin", "/usr/lib/x86_64-linux-gnu")
            for f in sorted(os.listdir(d)) if os.path.isfile(os.path.join(d, f))]
total = 0
for i in range(3500):
    folder = os.path.join(root, "d%02d" % (i % 40), "s%d" % (i % 7))
    os.makedirs(folder, exist_ok=True)
    kind = i % 10
    if kind < 7:
        data = text(int(rng.lognormvariate(9.1, 1.2)) % 200000 + 64)
    elif kind < 9:
        with open(binaries[rng.randrange(len(binaries))], "rb") as f:
            data = f.read(int(rng.lognormvariate(10, 1.0)) % 1000000 + 1024)
    else:
        data = rng.randbytes(int(rng.lognormvariate(9, 1.0)) % 300000 + 16)
    path = os.path.join(folder, "f%04d.%s" % (i, ("txt", "bin", "dat")[min(kind // 7, 2) if kind < 9 else 2]))
    with open(path, "wb") as f:
        f.write(data)
    total += len(data)
with open(os.path.join(root, "main"), "w") as f:
    f.write("#!/bin/sh\necho hello\n")
os.chmod(os.path.join(root, "main"), 0o755)
print("tree: %d files, %.1f MiB" % (3501, total / 1048576))
PY

# Wall time and CPU time (user + system) of the command, and the output size.
# CPU time shows how much of the machine it took, which wall time alone hides
# when other work shares the cores.
measure() {  # label, output file, command...
  local label=$1 output=$2
  shift 2
  local times
  times=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1 )
  read -r wall user system <<<"$times"
  printf '%-36s wall %7.2f s  cpu %7.2f s  %10d bytes\n' "$label" "$wall" \
    "$(awk "BEGIN { print $user + $system }")" "$(stat -c %s "$output")"
}

if [ -n "$other" ]; then
  for round in $(seq "$rounds"); do
    for side in 1 2; do
      packer=$pack
      [ $side -eq 2 ] && packer=$other
      measure "$round: $packer" "$work/packed-$side" \
        "$packer" pack "$work/app" --main main -o "$work/packed-$side" --level "$level" --quiet
    done
    cmp "$work/packed-1" "$work/packed-2" || { echo "the two packers wrote different bytes" >&2; exit 1; }
  done
  echo "both wrote the same bytes"
  exit 0
fi

measure "vorlan-pack pack --level $level" "$work/packed" \
  "$pack" pack "$work/app" --main main -o "$work/packed" --level "$level" --quiet
measure "vorlan-pack payload --level $level" "$work/attached" \
  "$pack" payload "$work/app" --main main -o "$work/attached" --level "$level" --quiet
measure "tar | zstd -$level --long=27 -T0" "$work/app.tar.zst" \
  bash -c "tar -C '$work' -cf - app | zstd -q -$level --long=27 -T0 -o '$work/app.tar.zst'"
