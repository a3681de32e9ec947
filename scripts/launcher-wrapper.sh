#!/bin/sh
# Entry point of an installation, installed as ROOT/bin/launcher.
#
# Runs the static launcher binary ROOT/bin/linux-amd64/launcher by its
# absolute path, with the arguments unchanged. The absolute path matters:
# `start` re-executes the program it was invoked as, and the usage text
# shows that name. This file also is the marker entry bin/launcher by which
# the binary recognises its installation directory.

# Follow symbolic links to this script (e.g. /usr/local/bin/launcher ->
# /opt/app/bin/launcher), so that the binary beside the real file is used.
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
