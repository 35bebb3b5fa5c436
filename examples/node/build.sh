#!/bin/sh
# Packs a Node.js program with its node_modules and the node binary it runs
# on into one executable (ms, from Debian's node-ms, stands for the
# dependencies npm would install).
#
#   VORLAN_PACK=vorlan-pack NODE=/usr/bin/node ./build.sh OUT [pack options]
#
# See docs/recipes/node.md for the choices made here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$1
shift
pack=${VORLAN_PACK:-vorlan-pack}
node=$(readlink -f "${NODE:-/usr/bin/node}")
modules=${NODE_MODULES:-/usr/share/nodejs}

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/bin"
cp -p "$node" "$tree/bin/node"

# The program and its node_modules, as `npm ci --omit=dev` would leave them
# in a project (here copied from the machine's packages). require() looks in
# node_modules beside the program, so nothing else has to tell node where.
cp -R "$here/app" "$tree/app"
mkdir -p "$tree/app/node_modules"
cp -RL "$modules/ms" "$tree/app/node_modules/ms"

# What the launcher runs: node with the program, by paths below the tree.
cat >"$tree/bin/app" <<'SCRIPT'
#!/bin/sh
root=$(cd "$(dirname "$0")/.." && pwd)
PATH=$root/bin:$PATH exec "$root/bin/node" "$root/app/main.js" "$@"
SCRIPT
chmod 755 "$tree/bin/app"

"$pack" pack "$tree" --main bin/app -o "$out" "$@"
