#!/bin/sh
# Makes an installation's launcher, manual page and bash completion
# reachable under the name of its service where the system's tools look for
# them:
#
#   sh scripts/link.sh PREFIX NAME       (what `make link` runs; installed
#                                         as PREFIX/bin/link.sh as well)
#
#   BINDIR/NAME               a two-line script: exec PREFIX/bin/linux-amd64/launcher "$@"
#   MANDIR/man1/NAME.1        -> PREFIX/share/man/man1/launcher.1
#   COMPLETIONSDIR/NAME       -> PREFIX/share/bash-completion/completions/launcher
#
# The command is a script rather than a link to PREFIX/bin/launcher: the
# wrapper, called through a link, resolves its real directory on every call
# (a readlink and two command substitutions, more than twice the cost of
# the launcher itself), while the binary's path is known now, once.
#
# BINDIR defaults to /usr/local/bin and MANDIR to /usr/local/share/man, where
# `man NAME` finds the page once /usr/local/bin is on PATH; COMPLETIONSDIR to
# bash-completion's own directory (pkg-config --variable=completionsdir
# bash-completion, else /usr/share/bash-completion/completions), from which
# bash-completion loads the completion of a command by its name. DESTDIR,
# when set, goes in front of all three.
#
# An entry that is already there is replaced only when it is one of these
# of a launcher installation (or a link to PREFIX/bin/launcher, as earlier
# versions made it), as when a new version in a new directory takes over
# the name. Anything else stays untouched, and then nothing is linked at
# all. To remove them, delete the three entries.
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

# Each line: the file below PREFIX, then the link to it. The command itself
# is the script made below.
plan="share/man/man1/launcher.1 $mandir/$name.1
share/bash-completion/completions/launcher $completionsdir/$name"
command=$bindir/$name
binary=$prefix/bin/linux-amd64/launcher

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

# The command: the shell's start, then the binary by the absolute path it
# has now, with the arguments unchanged. The path is quoted for the shell.
quoted=$(printf '%s\n' "$binary" | sed "s/'/'\\\\''/g")
command_script="#!/bin/sh
exec '$quoted' \"\$@\""

# Whether the file $1 is such a command, made for any installation: these
# two lines and nothing else.
is_command_script() {
  [ -f "$1" ] && [ ! -h "$1" ] || return 1
  [ "$(wc -l <"$1")" -eq 2 ] || return 1
  { IFS= read -r first && IFS= read -r second; } <"$1" || return 1
  [ "$first" = "#!/bin/sh" ] || return 1
  case $second in
    "exec '/"*"/bin/linux-amd64/launcher' \"\$@\"") return 0 ;;
  esac
  return 1
}

# First check every entry, so that a refusal leaves nothing half done.
if [ -h "$command" ]; then
  replaceable "$command" bin/launcher ||
    die "$command exists and links to $(readlink -- "$command"), not to a launcher installation; remove it or choose another NAME"
elif [ -e "$command" ]; then
  is_command_script "$command" ||
    die "$command exists and is not the command of a launcher installation; remove it or choose another NAME"
fi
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

# Written beside its place and renamed over it, so that a caller sees the
# old command or the new one, never half of one.
mkdir -p -- "$bindir" || die "cannot create $bindir"
new=$bindir/.$name.link-new.$$
trap 'rm -f -- "$new"' EXIT
{ (umask 022 && printf '%s\n' "$command_script" >"$new") &&
  chmod 0755 -- "$new" && mv -f -- "$new" "$command"; } ||
  die "cannot write $command"
trap - EXIT
echo "$command: runs $binary"

while read -r file link; do
  mkdir -p -- "${link%/*}" || die "cannot create ${link%/*}"
  ln -sfn -- "$prefix/$file" "$link" || die "cannot link $link"
  echo "$link -> $prefix/$file"
done <<EOF
$plan
EOF
