#!/bin/sh
# Gives a data directory's var/ tree to the service account that runs the
# server, so that a command run as root first (which creates what is
# missing, as root) cannot lock the account out:
#
#   sh scripts/prepare-data-dir.sh DATA_DIR ACCOUNT[:GROUP]   (as root)
#
# It is installed as PREFIX/bin/prepare-data-dir.sh too.
#
# `make install PREFIX=... OWNER=...` runs it on PREFIX, the default data
# directory. It creates what is missing of DATA_DIR/var, var/run and var/log
# (mode 0700), var/run/launcher.pid (0600) and var/log/launcher.log (0644),
# the modes the launcher itself uses, and makes all of them the account's.
# Existing entries keep their content and mode, so a running server stays
# recorded; only their owner changes. GROUP defaults to the account's
# primary group.
#
# The account can write below var/, so nothing there is followed through a
# symbolic link: such an entry stops the script, and every change is made
# on the entry itself (mkdir, install of a new file, chown -h).
set -eu

die() {
  echo "prepare-data-dir: $*" >&2
  exit 1
}

[ $# -eq 2 ] || {
  echo "usage: sh scripts/prepare-data-dir.sh DATA_DIR ACCOUNT[:GROUP]" >&2
  exit 2
}
data=$1
account=${2%%:*}
case $2 in
  *:*) group=${2#*:} ;;
  *) group=$(id -gn -- "$account" 2>/dev/null) || group="" ;;
esac

id -u -- "$account" >/dev/null 2>&1 ||
  die "there is no account '$account'; create it first, e.g. useradd --system --user-group --no-create-home --shell /usr/sbin/nologin $account"
[ -n "$group" ] || die "no group for '$account'"
[ -d "$data" ] || die "no directory $data"
[ "$(id -u)" -eq 0 ] || die "run as root: only root can give files to '$account'"

refuse_link() {
  [ ! -L "$1" ] || die "$1 is a symbolic link; refusing to follow it"
}

# dir PATH: a directory of the account's.
dir() {
  refuse_link "$1"
  if [ ! -e "$1" ]; then
    mkdir -m 0700 -- "$1"
  elif [ ! -d "$1" ]; then
    die "$1 is not a directory"
  fi
  chown -h -- "$account:$group" "$1"
}

# file MODE PATH: a regular file of the account's; a new one is empty.
file() {
  refuse_link "$2"
  if [ ! -e "$2" ]; then
    # install replaces whatever appears at the path meanwhile instead of
    # writing through it.
    install -m "$1" -o "$account" -g "$group" /dev/null "$2"
  elif [ ! -f "$2" ]; then
    die "$2 is not a regular file"
  else
    chown -h -- "$account:$group" "$2"
  fi
}

dir "$data/var"
dir "$data/var/run"
dir "$data/var/log"
file 0600 "$data/var/run/launcher.pid"
file 0644 "$data/var/log/launcher.log"
echo "prepare-data-dir: $data/var, var/run/launcher.pid and var/log/launcher.log belong to $account:$group"
