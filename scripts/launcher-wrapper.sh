#!/bin/sh
# Entry point of an installation, installed as ROOT/bin/launcher.
#
# Runs the static launcher binary ROOT/bin/linux-amd64/launcher by an
# absolute path, with the arguments unchanged. The absolute path matters:
# `start` re-executes the program it was invoked as, and the usage text
# shows that name. This file also is the marker entry bin/launcher by which
# the binary recognises its installation directory.
#
# Scripts poll `status` in loops, so the common call costs no more than the
# shell's own start: an absolute $0 that is no symbolic link (a service
# unit, a full path) names the directory directly, and only builtins run.

case $0 in
  */./* | */../* | *//*) ;;
  /*)
    if [ ! -h "$0" ]; then
      bin=${0%/*}/linux-amd64/launcher
      if [ -x "$bin" ]; then
        exec "$bin" "$@"
      fi
    fi
    ;;
esac

# Everything else: a relative $0, a symbolic link to this script (e.g.
# /usr/local/bin/launcher -> /opt/app/bin/launcher), or a path with ".",
# ".." or "//" in it. Follow the links, so that the binary beside the real
# file is used, and make the directory absolute, clean and free of links.
self=$0
while [ -h "$self" ]; do
  link=$(readlink -- "$self") || break
  case $link in
    /*) self=$link ;;
    *)
      case $self in
        */*) self=${self%/*}/$link ;;
        *) self=$link ;;
      esac
      ;;
  esac
done

case $self in
  */*) dir=${self%/*} ;;
  *) dir=. ;;
esac
dir=$(CDPATH='' cd -- "${dir:-/}" && pwd -P) || exit 1

bin=$dir/linux-amd64/launcher
if [ ! -x "$bin" ]; then
  echo "launcher: $bin is missing or not executable" >&2
  exit 1
fi
exec "$bin" "$@"
