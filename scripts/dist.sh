#!/bin/sh
# Builds the release tarball dist/launcher-VERSION-linux-amd64.tar.gz from a
# build directory:
#
#   sh scripts/dist.sh BUILD VERSION        (what `make dist` runs)
#
# The tarball holds one directory, launcher-VERSION-linux-amd64/, with the
# installed tree (bin/linux-amd64/launcher, the wrapper bin/launcher, the
# manual page, the bash completion, the starter configuration, lib/) with
# README.md, its doc/ pages and contrib/ on top instead of their copies in
# share/doc/.
# The binary in it is stripped; its debug information goes beside the
# tarball as dist/launcher-VERSION-linux-amd64.debug, which the binary names
# in its .gnu_debuglink section, so a core dump of a shipped binary can
# still be read once the build directory is gone.
# DIST_DIR chooses another output directory than dist/ in the source tree.
set -eu

usage() {
  echo "usage: sh scripts/dist.sh BUILD_DIR VERSION" >&2
  exit 2
}
[ $# -eq 2 ] || usage
build=$1
version=$2
[ -n "$version" ] || usage

src=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
build=$(CDPATH='' cd -- "$build" && pwd) || {
  echo "dist: no build directory $1" >&2
  exit 1
}
dist=${DIST_DIR:-$src/dist}
mkdir -p "$dist"
dist=$(CDPATH='' cd -- "$dist" && pwd)

if [ ! -x "$build/launcher" ]; then
  echo "dist: $build/launcher is missing; run 'make build' first" >&2
  exit 1
fi

name=launcher-$version-linux-amd64
work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-dist.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
stage=$work/$name

cmake --install "$build" --prefix "$stage" --strip >/dev/null
debug=$work/$name.debug
objcopy --only-keep-debug "$build/launcher" "$debug"
objcopy --add-gnu-debuglink="$debug" "$stage/bin/linux-amd64/launcher"
cp "$src/README.md" "$stage/README.md"
mkdir -p "$stage/doc"
cp "$src"/doc/*.md "$stage/doc/"
mkdir -p "$stage/contrib"
cp -R "$src/contrib/." "$stage/contrib/"
# Each file once: README.md, doc/ and contrib/ lie on top, where a reader of the
# tarball looks first, so their installed copies in share/doc/ go.
rm -rf "$stage/share/doc/launcher"
rmdir "$stage/share/doc" 2>/dev/null || true

# The version is stamped when the build directory is configured; refuse to
# label a binary with another version than the one it reports.
header=$("$stage/bin/launcher" --help 2>/dev/null | head -n 1) || true
case $header in
  *"version: $version")
    ;;
  *"version: "*)
    echo "dist: the binary in $build reports '${header##*version: }', not '$version';" >&2
    echo "dist: reconfigure it: cmake -S $src -B $build -DLAUNCHER_VERSION=$version" >&2
    exit 1
    ;;
  *)
    echo "dist: warning: could not read the version from the binary's usage text" >&2
    ;;
esac

# Reproducible archive: sorted names, fixed owner and time stamps.
mtime=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)}
archive=$dist/$name.tar.gz
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" \
  -C "$work" -cf - "$name" | gzip -n -9 >"$archive.tmp"
mv "$archive.tmp" "$archive"
mv "$debug" "$dist/$name.debug"
echo "$archive"
