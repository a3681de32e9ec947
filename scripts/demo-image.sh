#!/bin/sh
# Builds the demo server's container image (`make image`):
#
#   sh scripts/demo-image.sh BUILD_DIR IMAGE BASE
#
# Lays out the demo installation around BUILD_DIR/launcher in a new
# BUILD_DIR/image.XXXXXX/ (demo/layout.sh), removed afterwards, points its data directory at the
# image's volume, sizes the heap from the container's memory limit
# (-XX:MaxRAMPercentage instead of -Xmx), lets the server listen on every
# interface of the container (port 8080) and builds contrib/container/Containerfile over it
# in the docker image format. PODMAN names the engine command (default:
# podman; e.g. "podman --runtime runc").
set -eu

die() {
  echo "image: $*" >&2
  exit 1
}

[ $# -eq 3 ] || die "usage: sh scripts/demo-image.sh BUILD_DIR IMAGE BASE"
build=$1
image=$2
base=$3
podman=${PODMAN:-podman}
[ -n "$image" ] || die "IMAGE is empty: name the image, e.g. make image IMAGE=localhost/launcher-demo"
[ -n "$base" ] || die "BASE is empty: name an image with Java 17 (sh scripts/container-base.sh makes one)"
src=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
binary=$build/launcher
[ -x "$binary" ] || die "$binary is missing; run 'make build' first"
# The image holds no C library: a dynamically linked launcher (a sanitizer
# build) would not start in it.
if ldd "$binary" >/dev/null 2>&1; then
  die "$binary is linked dynamically; the image needs the static binary of a build without sanitizers"
fi
command -v "${podman%% *}" >/dev/null 2>&1 || die "${podman%% *} is not installed"

# A context of this build's own: two builds at once must not share one.
context=$(mktemp -d "$build/image.XXXXXX") || die "cannot create a directory in $build"
trap 'rm -rf "$context"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
sh "$src/demo/layout.sh" "$binary" "$context" 8080 || exit 1
# Shipped stripped, as by make install and make dist (1 MB instead of 6).
if command -v strip >/dev/null 2>&1; then
  strip "$context/bin/linux-amd64/launcher"
fi
# The heap follows the container's memory limit instead of a fixed size.
sed '/^-Xmx/d' "$context/etc/jvm.config" >"$context/etc/jvm.config.new"
printf '%s\n' '# A share of the memory limit of the container (its cgroup).' \
  '-XX:MaxRAMPercentage=75' >>"$context/etc/jvm.config.new"
mv "$context/etc/jvm.config.new" "$context/etc/jvm.config"
printf '%s\n' '# The image keeps its data on the volume at /var/lib/app.' \
  'node.data-dir=/var/lib/app' >>"$context/etc/node.properties"
printf '%s\n' '# The engine forwards published ports to the container'"'"'s own interface.' \
  'http-server.http.host=0.0.0.0' >>"$context/etc/config.properties"

# Readable by the image's account whatever the umask of whoever lays it out.
chmod -R a+rX "$context"
echo "image: building $image from $base"
# shellcheck disable=SC2086 # PODMAN may carry global options
$podman build --format docker --build-arg "BASE=$base" \
  -f "$src/contrib/container/Containerfile" -t "$image" "$context"
