#!/bin/sh
# Makes the base image that `make image` and the container test build on:
# Debian bookworm (debootstrap --variant=minbase) with
# openjdk-17-jre-headless and tini (the init that reaps orphans), imported
# into podman's local store. No image registry is needed, only a Debian
# mirror.
#
#   sh scripts/container-base.sh [NAME]     (default: localhost/launcher-base:bookworm-jre17)
#   sh scripts/container-base.sh --mirror   prints the mirror it would use
#
# It takes a few minutes, so the image in podman's store is the cache: when
# NAME is there already with the packages named in its label, nothing is
# done (CONTAINER_BASE_REBUILD=1 makes it anew). Where it cannot work (not
# root, no podman or debootstrap) it says why and exits 0, so `make test`
# goes on and the container test skips. CONTAINER_BASE_STRICT=1 turns
# those into failures (exit 1).
#
# The mirror is the host's own: the first entry of
# /etc/apt/sources.list.d/*.sources, then of /etc/apt/sources.list, that
# is a deb entry of a Debian suite (bookworm, stable, sid, ...) with the
# component main, from an http, https or ftp URI (file:, cdrom: and the
# like cannot serve debootstrap here). DEBIAN_MIRROR overrides it.
# CONTAINER_BASE_APT_DIR reads another directory than /etc/apt.
set -eu

name=${1:-localhost/launcher-base:bookworm-jre17}
packages="openjdk-17-jre-headless tini"
# The label that tells a cached image made with these packages from an
# older one.
label=launcher-base.packages

say() {
  echo "container-base: $*"
}

cannot() {
  say "$*; the container test will skip" >&2
  [ "${CONTAINER_BASE_STRICT:-}" = 1 ] && exit 1
  exit 0
}

# The URI of the host's first Debian mirror, or nothing.
host_mirror() {
  for sources in "$apt_dir"/sources.list.d/*.sources; do
    [ -f "$sources" ] || continue
    awk -v suites="$DEBIAN_SUITES" "$DEB822_ENTRY" "$sources"
  done
  if [ -f "$apt_dir/sources.list" ]; then
    awk -v suites="$DEBIAN_SUITES" "$ONE_LINE_ENTRY" "$apt_dir/sources.list"
  fi
}

DEBIAN_SUITES='^(buster|bullseye|bookworm|trixie|forky|duke|sid|oldoldstable|oldstable|stable|testing|unstable)(-updates|-backports)?$'
# Prints the first URI of a paragraph with Types: deb, a Debian suite and
# the component main, unless Enabled: no.
DEB822_ENTRY='
function usable(list, pattern,   n, i, words) {
  n = split(list, words, " ")
  for (i = 1; i <= n; i++) if (words[i] ~ pattern) return words[i]
  return ""
}
function entry() {
  if (!done && usable(f["types"], "^deb$") != "" && tolower(f["enabled"]) != "no" &&
      usable(f["components"], "^main$") != "" && usable(f["suites"], suites) != "") {
    uri = usable(f["uris"], "^(https?|ftp)://")
    if (uri != "") { print uri; done = 1 }
  }
  split("", f)
  key = ""
}
/^#/ { next }
/^[ \t]*$/ { entry(); next }
/^[ \t]/ { if (key != "") f[key] = f[key] " " $0; next }
{
  key = tolower(substr($0, 1, index($0, ":") - 1))
  value = substr($0, index($0, ":") + 1)
  gsub(/^[ \t]+|[ \t]+$/, "", value)
  f[key] = value
}
END { entry() }'
# The same for one-line entries: deb [OPTIONS] URI SUITE COMPONENT...
ONE_LINE_ENTRY='
$1 != "deb" || done { next }
{
  sub(/[ \t]*#.*/, "")
  i = 2
  if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
  uri = $i; suite = $(i + 1); main = 0
  for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
  if (uri ~ "^(https?|ftp)://" && suite ~ suites && main) { print uri; done = 1 }
}'

apt_dir=${CONTAINER_BASE_APT_DIR:-/etc/apt}
if [ -n "${DEBIAN_MIRROR:-}" ]; then
  mirror=$DEBIAN_MIRROR
else
  mirror=$(host_mirror | head -n 1)
fi
no_mirror() {
  say "no Debian mirror in $apt_dir; set DEBIAN_MIRROR" >&2
  exit 1
}
if [ "$name" = --mirror ]; then
  [ -n "$mirror" ] || no_mirror
  echo "$mirror"
  exit 0
fi

command -v podman >/dev/null 2>&1 || cannot "podman is not installed"
old=
if podman image exists "$name" 2>/dev/null; then
  made_with=$(podman image inspect --format "{{index .Labels \"$label\"}}" "$name" 2>/dev/null) || made_with=
  if [ "${CONTAINER_BASE_REBUILD:-}" != 1 ] && [ "$made_with" = "$packages" ]; then
    say "$name is there already"
    exit 0
  fi
  [ "$made_with" = "$packages" ] || say "$name was made with other packages (${made_with:-none named}); making it anew"
  old=$(podman image inspect --format '{{.Id}}' "$name")
fi
# debootstrap creates device nodes and files of many owners: root only.
[ "$(id -u)" -eq 0 ] || cannot "building $name needs root (debootstrap)"
command -v debootstrap >/dev/null 2>&1 || cannot "debootstrap is not installed"
[ -n "$mirror" ] || no_mirror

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

say "debootstrap bookworm with $packages from $mirror (takes minutes)"
# Bounded: a mirror that stalls must not hold the tests for good.
timeout 900 debootstrap --variant=minbase --include="$(echo "$packages" | tr ' ' ,)" bookworm "$root" "$mirror" \
  >"$work/debootstrap.log" 2>&1 || {
  tail -n 30 "$work/debootstrap.log" >&2
  say "debootstrap failed" >&2
  exit 1
}
for program in /usr/bin/java /usr/bin/tini; do
  [ -x "$root$program" ] || {
    say "the tree has no $program" >&2
    exit 1
  }
done
# What an image does not need: the package lists and the downloaded packages.
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/archives/*.deb "$root"/var/log/*.log

say "podman import as $name"
tar --numeric-owner --xattrs -C "$root" -c . |
  podman import --quiet --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    --change 'CMD ["/bin/sh"]' --change "LABEL $label=\"$packages\"" - "$name" >/dev/null
# The image it replaces has lost its name; an image built on it keeps it.
if [ -n "$old" ] && [ "$old" != "$(podman image inspect --format '{{.Id}}' "$name")" ]; then
  podman rmi "$old" >/dev/null 2>&1 || true
fi
say "$name is ready"
