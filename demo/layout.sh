#!/bin/sh
# Lays out the demo installation around a launcher binary, as an operator
# would install it:
#
#   sh demo/layout.sh BINARY DEST PORT
#
#   DEST/bin/linux-amd64/launcher   copy of BINARY
#   DEST/bin/launcher               the wrapper (scripts/launcher-wrapper.sh)
#   DEST/bin/launcher.properties    main-class=DemoServer
#   DEST/etc/                       jvm.config, config.properties (the server
#                                   listens on PORT), node.properties,
#                                   log.properties (from demo/etc)
#   DEST/lib/demo-server.jar        demo/DemoServer.java, compiled
#
# DEST is made anew. demo/run.sh and `make image` use it. Needs javac and jar
# (JAVA_HOME or PATH).
set -u

die() {
  echo "demo: $*" >&2
  exit 1
}

[ $# -eq 3 ] || die "usage: sh demo/layout.sh BINARY DEST PORT"
binary=$1
dest=$2
port=$3
src=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
[ -x "$binary" ] || die "$binary is missing; run 'make build' first"
case $port in '' | *[!0-9]*) die "the port must be a number, not '$port'" ;; esac

tool() {
  if [ -n "${JAVA_HOME:-}" ] && [ -x "$JAVA_HOME/bin/$1" ]; then
    echo "$JAVA_HOME/bin/$1"
  elif command -v "$1" >/dev/null 2>&1; then
    command -v "$1"
  else
    die "$1 is not installed (install a JDK, e.g. openjdk-17-jdk-headless, or set JAVA_HOME)"
  fi
}
javac=$(tool javac) || exit 1
jar=$(tool jar) || exit 1

rm -rf "$dest"
mkdir -p "$dest/bin/linux-amd64" "$dest/etc" "$dest/lib" || die "cannot create $dest"
cp "$binary" "$dest/bin/linux-amd64/launcher" || die "cannot copy $binary"
cp "$src/scripts/launcher-wrapper.sh" "$dest/bin/launcher"
chmod 755 "$dest/bin/linux-amd64/launcher" "$dest/bin/launcher"
cp "$src/demo/bin/launcher.properties" "$dest/bin/launcher.properties"
for f in jvm.config node.properties log.properties; do
  cp "$src/demo/etc/$f" "$dest/etc/$f"
done
sed "s/@HTTP_PORT@/$port/" "$src/demo/etc/config.properties" >"$dest/etc/config.properties"

classes=$dest/.classes
mkdir -p "$classes"
"$javac" -nowarn -d "$classes" "$src/demo/DemoServer.java" || die "javac failed"
"$jar" cf "$dest/lib/demo-server.jar" -C "$classes" . || die "jar failed"
rm -rf "$classes"
