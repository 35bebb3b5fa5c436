#!/bin/sh
# Packs a Python program with the interpreter it runs on, its standard
# library and a pure-Python dependency (six, from Debian's python3-six) into
# one executable that needs no Python on the machine it runs on.
#
#   VORLAN_PACK=vorlan-pack PYTHON=/usr/bin/python3 ./build.sh OUT [pack options]
#
# See docs/recipes/python.md for the choices made here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$1
shift
pack=${VORLAN_PACK:-vorlan-pack}
python=$(readlink -f "${PYTHON:-/usr/bin/python3}")
six=${SIX:-/usr/lib/python3/dist-packages/six.py}

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
stdlib=$("$python" -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')

# The interpreter finds its library from where it lies: bin/python3 beside
# lib/pythonX.Y, found again wherever the tree is unpacked. cp -p and -a keep
# the files' times, and with them the standard library's bytecode valid.
mkdir -p "$tree/bin" "$tree/lib"
cp -p "$python" "$tree/bin/python3"
cp -a "$stdlib" "$tree/lib/python$version"
for unused in test idlelib tkinter turtledemo ensurepip lib2to3 pydoc_data \
              site-packages dist-packages "config-$version"-*; do
  rm -rf "$tree/lib/python$version"/$unused
done

# The program, its data and its dependency, compiled ahead: bytecode that
# no start needs to write, valid whatever times the files get.
cp -R "$here/app" "$tree/app"
mkdir -p "$tree/app/lib"
cp "$six" "$tree/app/lib/"
"$tree/bin/python3" -I -m compileall -q --invalidation-mode unchecked-hash "$tree/app"

# What the launcher runs. Isolated (-I): no PYTHONPATH, user site or current
# directory from the machine; -B: nothing written into the tree even for a
# module that has no bytecode yet.
cat >"$tree/bin/app" <<'SCRIPT'
#!/bin/sh
root=$(cd "$(dirname "$0")/.." && pwd)
PATH=$root/bin:$PATH exec "$root/bin/python3" -I -B "$root/app/main.py" "$@"
SCRIPT
chmod 755 "$tree/bin/app"

"$pack" pack "$tree" --main bin/app -o "$out" "$@"
