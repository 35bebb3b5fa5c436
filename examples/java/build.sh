#!/bin/sh
# Packs a Java program with a Java runtime trimmed by jlink to the modules
# the program uses into one executable that needs no Java on the machine it
# runs on.
#
#   VORLAN_PACK=vorlan-pack JAVA_HOME=/usr/lib/jvm/java-17-openjdk-amd64 ./build.sh OUT [pack options]
#
# See docs/recipes/java.md for the choices made here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$1
shift
pack=${VORLAN_PACK:-vorlan-pack}
jdk=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}

tree=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$tree" "$work"' EXIT

# The program, as a jar.
"$jdk/bin/javac" --release 17 -d "$work/classes" "$here"/app/*.java
cp -R "$here/app/data" "$work/classes/"
"$jdk/bin/jar" --create --file "$work/app.jar" --main-class Hello -C "$work/classes" .

# A runtime of only the modules the jar needs (jdeps says which), without
# debug symbols, headers or manual pages.
modules=$("$jdk/bin/jdeps" --print-module-deps --ignore-missing-deps "$work/app.jar")
"$jdk/bin/jlink" --add-modules "$modules" --output "$tree/runtime" \
  --strip-debug --no-header-files --no-man-pages
mkdir -p "$tree/app" "$tree/bin"
cp "$work/app.jar" "$tree/app/app.jar"

# What the launcher runs. -XX:-UsePerfData: no hsperfdata file in /tmp at
# every start; -Xshare:auto maps the runtime's class data archive when
# jlink made one, and writes nothing.
cat >"$tree/bin/app" <<'SCRIPT'
#!/bin/sh
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/runtime/bin/java" -XX:-UsePerfData -Xshare:auto -jar "$root/app/app.jar" "$@"
SCRIPT
chmod 755 "$tree/bin/app"

"$pack" pack "$tree" --main bin/app -o "$out" "$@"
