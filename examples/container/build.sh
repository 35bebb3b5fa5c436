#!/bin/sh
# Packs app/ (a stand-in for a server) into app.run for the Containerfile
# beside this script, then builds the image when podman or docker is there.
#
#   VORLAN_PACK=vorlan-pack ENGINE=podman ./build.sh [OUT [pack options]]
#
# ENGINE=none only packs. See docs/recipes/container.md.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/app.run}
[ $# -gt 0 ] && shift
pack=${VORLAN_PACK:-vorlan-pack}

# A server drains on SIGTERM: passed on as it is, with time to finish
# before the runtime's own SIGKILL (docker stop --time 30).
"$pack" pack "$here/app" --main bin/app -o "$out" --name app \
  --stop-signal same --stop-grace 25 "$@"

engine=${ENGINE:-$(command -v podman || command -v docker || echo none)}
if [ "$engine" != none ]; then
  [ "$out" -ef "$here/app.run" ] || cp "$out" "$here/app.run"
  "$engine" build -f "$here/Containerfile" -t app "$here"
fi
