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
# The account may rename and replace whatever lies in a directory it may
# write, at any moment, so root never acts by path through such a
# directory (whether the account may write one is asked of the system, as
# the account, so its groups, the group bits and ACLs count):
# - While every directory above an entry is writable by root alone (a
#   root-owned sticky directory such as /tmp counts when the next one is
#   root's), root makes what is missing and hands it over deepest first:
#   the two files, then var/run and var/log, then var. Once an entry is the
#   account's, nothing below it is touched by path any more.
# - Below a directory the account may write (its home as the data
#   directory, a var/ it got earlier), what is missing is made as the
#   account, with its uid, GROUP and no other groups, as the launcher acts
#   for it; entries of root's there are left as they are.
# Nothing below var/ is followed through a symbolic link: such an entry
# stops the script.
set -eu

die() {
  echo "prepare-data-dir: $*" >&2
  exit 1
}

[ $# -eq 2 ] || {
  echo "usage: sh scripts/prepare-data-dir.sh DATA_DIR ACCOUNT[:GROUP]" >&2
  exit 2
}
account=${2%%:*}
case $2 in
  *:*) group=${2#*:} ;;
  *) group=$(id -gn -- "$account" 2>/dev/null) || group="" ;;
esac

id -u -- "$account" >/dev/null 2>&1 ||
  die "there is no account '$account'; create it first, e.g. useradd --system --user-group --no-create-home --shell /usr/sbin/nologin $account"
[ -n "$group" ] || die "no group for '$account'"
[ -d "$1" ] || die "no directory $1"
[ "$(id -u)" -eq 0 ] || die "run as root: only root can give files to '$account'"

uid=$(id -u -- "$account")
gid=$(getent group "$group" | cut -d: -f3)
[ -n "$gid" ] || die "no group '$group'"

if command -v setpriv >/dev/null 2>&1; then
  # What the account may do with all its groups, and how root acts for it.
  as_account_with_groups() { setpriv --reuid="$uid" --regid="$gid" --init-groups -- "$@"; }
  as_account() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }
elif command -v runuser >/dev/null 2>&1; then
  as_account_with_groups() { runuser -u "$account" -- "$@"; }
  as_account() { runuser -u "$account" -g "$group" -- "$@"; }
else
  die "needs setpriv or runuser (util-linux)"
fi

may_write() {
  as_account_with_groups test -w "$1"
}

owner() {
  stat -c %u -- "$1"
}

# The data directory by its real path: a link on the way could be
# replaced later, a real directory only by whoever may write its parent.
data=$(cd -P -- "$1" && pwd -P)

# root_may_act DIR: true when no directory from / down to DIR may be
# written by the account, so that what root does by path below DIR goes
# where it looks.
root_may_act() {
  d=$1
  below=""
  while :; do
    if may_write "$d"; then
      # In a sticky directory of root's, only an entry's owner may rename
      # or remove it.
      [ -n "$below" ] && [ -k "$d" ] && [ "$(owner "$d")" -eq 0 ] &&
        [ "$(owner "$below")" -eq 0 ] || return 1
    fi
    [ "$d" != / ] || return 0
    below=$d
    d=$(dirname -- "$d")
  done
}

refuse_link() {
  [ ! -L "$1" ] || die "$1 is a symbolic link; refusing to follow it"
}

# Root's side, where root may act by path.

# root_dir PATH: a directory, made by root when missing.
root_dir() {
  refuse_link "$1"
  if [ ! -e "$1" ]; then
    mkdir -m 0700 -- "$1"
  elif [ ! -d "$1" ]; then
    die "$1 is not a directory"
  fi
}

# root_file MODE PATH: a regular file, made empty by root when missing.
root_file() {
  refuse_link "$2"
  if [ ! -e "$2" ]; then
    # install replaces whatever appears at the path meanwhile instead of
    # writing through it.
    install -m "$1" /dev/null "$2"
  elif [ ! -f "$2" ]; then
    die "$2 is not a regular file"
  fi
}

give() {
  chown -h -- "$account:$group" "$1"
}

# The account's side, below a directory it may write: root only looks.
left_roots=""

# account_dir PATH: a directory, made by the account when missing.
account_dir() {
  refuse_link "$1"
  if [ ! -e "$1" ]; then
    as_account mkdir -m 0700 -- "$1"
  elif [ ! -d "$1" ]; then
    die "$1 is not a directory"
  elif [ "$(owner "$1")" -eq 0 ]; then
    die "$1 belongs to root in a directory that $account may write; a launcher command cannot hand it over: remove it, or give it to $account by hand while the account runs nothing"
  fi
}

# account_file MODE PATH: a regular file, made empty by the account when
# missing.
account_file() {
  refuse_link "$2"
  if [ ! -e "$2" ]; then
    as_account install -m "$1" /dev/null "$2"
  elif [ ! -f "$2" ]; then
    die "$2 is not a regular file"
  elif [ "$(owner "$2")" -eq 0 ]; then
    echo "prepare-data-dir: $2 belongs to root in a directory that $account may write; left as it is (a root launcher command hands it over)" >&2
    left_roots=yes
  fi
}

var=$data/var
give_var=""
give_run=""
give_log=""
give_pid=""
give_launcher_log=""
var_is_roots=""

if root_may_act "$data"; then
  root_dir "$var"
  give_var=yes
  may_write "$var" || var_is_roots=yes
else
  account_dir "$var"
fi

# sub NAME FILE MODE GIVE: var/NAME and the file in it; GIVE names the
# flag that has root hand the file over.
sub() {
  if [ -n "$var_is_roots" ]; then
    root_dir "$var/$1"
    eval "give_$1=yes"
    if ! may_write "$var/$1"; then
      root_file "$3" "$var/$1/$2"
      eval "$4=yes"
      return 0
    fi
  else
    account_dir "$var/$1"
  fi
  account_file "$3" "$var/$1/$2"
}

sub run launcher.pid 0600 give_pid
sub log launcher.log 0644 give_launcher_log

# Deepest first: once an entry is the account's, the account may replace
# what lies in it.
[ -z "$give_pid" ] || give "$var/run/launcher.pid"
[ -z "$give_launcher_log" ] || give "$var/log/launcher.log"
[ -z "$give_run" ] || give "$var/run"
[ -z "$give_log" ] || give "$var/log"
[ -z "$give_var" ] || give "$var"

# The closing word only when it is true.
[ -z "$left_roots" ] || exit 0
for entry in "$var" "$var/run" "$var/log" "$var/run/launcher.pid" "$var/log/launcher.log"; do
  [ "$(stat -c %u:%g -- "$entry")" = "$uid:$gid" ] || exit 0
done
echo "prepare-data-dir: $var, var/run/launcher.pid and var/log/launcher.log belong to $account:$group"
