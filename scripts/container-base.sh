#!/bin/sh
# Makes the base image that `make image` and the container test build on:
# Debian bookworm (debootstrap --variant=minbase) with
# openjdk-17-jre-headless, imported into podman's local store. No image
# registry is needed, only the Debian mirror.
#
#   sh scripts/container-base.sh [NAME]     (default: localhost/launcher-base:bookworm-jre17)
#
# It takes a few minutes, so the image in podman's store is the cache: when
# NAME is there already, nothing is done (CONTAINER_BASE_REBUILD=1 makes it
# anew). Where it cannot work (not root, no podman or debootstrap) it says
# why and exits 0, so `make test` goes on and the container test skips.
# CONTAINER_BASE_STRICT=1 turns those into failures (exit 1).
# Environment: DEBIAN_MIRROR (default: http://deb.debian.org/debian).
set -eu

name=${1:-localhost/launcher-base:bookworm-jre17}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

say() {
  echo "container-base: $*"
}

cannot() {
  say "$*; the container test will skip" >&2
  [ "${CONTAINER_BASE_STRICT:-}" = 1 ] && exit 1
  exit 0
}

command -v podman >/dev/null 2>&1 || cannot "podman is not installed"
old=
if podman image exists "$name" 2>/dev/null; then
  if [ "${CONTAINER_BASE_REBUILD:-}" != 1 ]; then
    say "$name is there already"
    exit 0
  fi
  old=$(podman image inspect --format '{{.Id}}' "$name")
fi
# debootstrap creates device nodes and files of many owners: root only.
[ "$(id -u)" -eq 0 ] || cannot "building $name needs root (debootstrap)"
command -v debootstrap >/dev/null 2>&1 || cannot "debootstrap is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-base.XXXXXX")
root=$work/root
# debootstrap mounts /proc (and more) in the tree while it installs; a
# failure or an interruption must not leave them mounted, nor the tree.
cleanup() {
  awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r |
    while IFS= read -r mount; do
      umount -l "$mount" 2>/dev/null || true
    done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

say "debootstrap bookworm with openjdk-17-jre-headless from $mirror (takes minutes)"
# Bounded: a mirror that stalls must not hold the tests for good.
timeout 900 debootstrap --variant=minbase --include=openjdk-17-jre-headless bookworm "$root" "$mirror" \
  >"$work/debootstrap.log" 2>&1 || {
  tail -n 30 "$work/debootstrap.log" >&2
  say "debootstrap failed" >&2
  exit 1
}
[ -x "$root/usr/bin/java" ] || {
  say "the tree has no /usr/bin/java" >&2
  exit 1
}
# What an image does not need: the package lists and the downloaded packages.
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/archives/*.deb "$root"/var/log/*.log

say "podman import as $name"
tar --numeric-owner --xattrs -C "$root" -c . |
  podman import --quiet --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    --change 'CMD ["/bin/sh"]' - "$name" >/dev/null
# The image it replaces has lost its name; an image built on it keeps it.
if [ -n "$old" ] && [ "$old" != "$(podman image inspect --format '{{.Id}}' "$name")" ]; then
  podman rmi "$old" >/dev/null 2>&1 || true
fi
say "$name is ready"
