#!/bin/sh
# Links an installation's launcher, manual page and bash completion under
# the name of its service where the system's tools look for them:
#
#   sh scripts/link.sh PREFIX NAME       (what `make link` runs)
#
#   BINDIR/NAME               -> PREFIX/bin/launcher
#   MANDIR/man1/NAME.1        -> PREFIX/share/man/man1/launcher.1
#   COMPLETIONSDIR/NAME       -> PREFIX/share/bash-completion/completions/launcher
#
# BINDIR defaults to /usr/local/bin and MANDIR to /usr/local/share/man, where
# `man NAME` finds the page once /usr/local/bin is on PATH; COMPLETIONSDIR to
# bash-completion's own directory (pkg-config --variable=completionsdir
# bash-completion, else /usr/share/bash-completion/completions), from which
# bash-completion loads the completion of a command by its name. DESTDIR,
# when set, goes in front of all three.
#
# An entry that is already there is replaced only when it is a symbolic link
# to the same file of a launcher installation, as when a new version in a
# new directory takes over the name. Anything else stays untouched, and then
# nothing is linked at all. To remove the links, delete the three entries.
set -eu

die() {
  echo "link: $*" >&2
  exit 1
}

[ $# -eq 2 ] || {
  echo "usage: sh scripts/link.sh PREFIX NAME" >&2
  exit 2
}
example="make link NAME=app PREFIX=/opt/app"
[ -n "$1" ] || die "PREFIX is not given: name the installation that the links are to point to, e.g. $example"
[ -n "$2" ] || die "NAME is not given: name the command to link it as, e.g. $example"
name=$2
case $name in
  [.-]* | *[!A-Za-z0-9._+-]*)
    die "NAME must be a plain command name (letters, digits, '.', '_', '+', '-'), not '$name'"
    ;;
esac

# An absolute path, as the links need; a PREFIX that is itself a link (say
# /opt/app -> /opt/app-317) is kept, so that the links follow it.
prefix=$(CDPATH='' cd -- "$1" 2>/dev/null && pwd) ||
  die "PREFIX '$1' is not a directory; install first: make install PREFIX=$1"

bindir=${DESTDIR-}${BINDIR:-/usr/local/bin}
mandir=${DESTDIR-}${MANDIR:-/usr/local/share/man}/man1
if [ -z "${COMPLETIONSDIR:-}" ]; then
  COMPLETIONSDIR=$(pkg-config --variable=completionsdir bash-completion 2>/dev/null) || true
fi
completionsdir=${DESTDIR-}${COMPLETIONSDIR:-/usr/share/bash-completion/completions}

# Each line: the file below PREFIX, then the link to it.
plan="bin/launcher $bindir/$name
share/man/man1/launcher.1 $mandir/$name.1
share/bash-completion/completions/launcher $completionsdir/$name"

for file in bin/launcher bin/linux-amd64/launcher share/man/man1/launcher.1 \
  share/bash-completion/completions/launcher; do
  [ -f "$prefix/$file" ] ||
    die "$prefix is not a launcher installation: $prefix/$file is missing (make install PREFIX=$prefix)"
done

# Whether the link $1 may be replaced: it points at the file $2 of a
# launcher installation, or at such a file that has gone.
replaceable() {
  target=$(readlink -- "$1") || return 1
  case $target in
    /*) ;;
    *) target=${1%/*}/$target ;;
  esac
  case $target in
    */"$2") ;;
    *) return 1 ;;
  esac
  [ ! -e "$target" ] || [ -f "${target%/"$2"}/bin/linux-amd64/launcher" ]
}

# First check every entry, so that a refusal leaves nothing half done.
while read -r file link; do
  if [ -h "$link" ]; then
    [ "$(readlink -- "$link")" = "$prefix/$file" ] || replaceable "$link" "$file" ||
      die "$link exists and links to $(readlink -- "$link"), not to a launcher installation; remove it or choose another NAME"
  elif [ -e "$link" ]; then
    die "$link exists and is not a link to a launcher installation; remove it or choose another NAME"
  fi
done <<EOF
$plan
EOF

while read -r file link; do
  mkdir -p -- "${link%/*}" || die "cannot create ${link%/*}"
  ln -sfn -- "$prefix/$file" "$link" || die "cannot link $link"
  echo "$link -> $prefix/$file"
done <<EOF
$plan
EOF
