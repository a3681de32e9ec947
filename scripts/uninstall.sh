#!/bin/sh
# Removes from an installation what `make install` put there:
#
#   sh scripts/uninstall.sh PREFIX [yes|all]     (what `make uninstall [PURGE=...]` runs)
#
# The launcher's own files go: the binary, the wrapper, the helpers beside
# it, the manual page, the completion, README.md, the doc/ pages and the
# examples in share/doc/launcher/, and then whatever directories that leaves
# empty. The operator's files stay: the configuration (bin/launcher.properties,
# etc/), the server's JAR files in lib/ and the data directory var/, so that
# a later `make install PREFIX=...` finds them again; the marker
# bin/launcher.uninstalled stays with them, so that a later PURGE still
# knows the directory for an installation (make install removes it).
#
# With "yes" (PURGE=yes) the configuration goes as well, and in each data
# directory (PREFIX, and the node.data-dir of etc/node.properties when it is
# another absolute path) what the launcher made there: the pid file, its
# logs, var/run, var/log, var/ when that leaves it empty, and the links etc,
# plugin and secrets-plugin that point into PREFIX; whatever else var/
# holds (a server's data) is listed and left. With "all" (PURGE=all) all
# of var/ goes, listed. lib/ goes only when it is empty: the server's JAR
# files are not the launcher's. Nothing below a data directory is followed
# through a symbolic link (an account may write there), and the entries
# that `make link` made are never touched.
#
# It refuses a PREFIX that holds no launcher installation, and one whose
# pid file names a server that runs. Stop the server first.
set -eu

die() {
  echo "uninstall: $*" >&2
  exit 1
}

[ $# -ge 1 ] && [ $# -le 2 ] || {
  echo "usage: sh scripts/uninstall.sh PREFIX [yes|all]" >&2
  exit 2
}
purge=${2-}
case $purge in
  "" | yes | all) ;;
  *) die "PURGE is yes, all or nothing, not '$purge'" ;;
esac
[ -n "$1" ] || die "PREFIX is not given: name the installation to remove, e.g. make uninstall PREFIX=/opt/app"
prefix=$(CDPATH='' cd -- "$1" 2>/dev/null && pwd) || die "PREFIX '$1' is not a directory"
# The launcher names its installation by the resolved path.
resolved=$(CDPATH='' cd -- "$prefix" && pwd -P)
marker=bin/launcher.uninstalled
if [ ! -f "$prefix/$marker" ]; then
  [ -f "$prefix/bin/linux-amd64/launcher" ] && [ -f "$prefix/bin/launcher" ] ||
    die "$prefix is not a launcher installation: $prefix/bin/linux-amd64/launcher or $prefix/bin/launcher is missing"
fi

# The data directories: PREFIX's own, and the node.data-dir of
# etc/node.properties (the layout the units recommend, /var/lib/app).
data_dir=$(sed -n 's/^[[:space:]]*node\.data-dir[[:space:]]*[=:][[:space:]]*//p' \
  "$prefix/etc/node.properties" 2>/dev/null | tail -n 1)
data_dirs=$prefix
case $data_dir in
  "") ;;
  /*)
    data_dir=$(CDPATH='' cd -- "$data_dir" 2>/dev/null && pwd) || data_dir=
    [ -z "$data_dir" ] || [ "$data_dir" = "$prefix" ] || data_dirs="$prefix
$data_dir"
    ;;
  *)
    # Relative to the working directory of whoever ran the launcher.
    [ -z "$purge" ] || echo "uninstall: node.data-dir '$data_dir' is relative; that data directory is left as it is"
    data_dir=
    ;;
esac

# A server that runs would lose its launcher (and, with PURGE, its pid
# file). Asked only when a pid file names a process: `status` creates what
# is missing of the data directory, as whoever runs it.
recorded=no
while IFS= read -r dir; do
  [ -s "$dir/var/run/launcher.pid" ] && recorded=yes
done <<EOF
$data_dirs
EOF
if [ "$recorded" = yes ] && [ -x "$prefix/bin/linux-amd64/launcher" ]; then
  # 0: it runs; 3: it does not; anything else: the launcher could not tell,
  # which is no licence to take its launcher away.
  rc=0
  state=$("$prefix/bin/linux-amd64/launcher" status 2>&1) || rc=$?
  case $rc in
    0) die "the server of $prefix runs (${state#INFO: }); stop it first: $prefix/bin/launcher stop" ;;
    3) ;;
    *) die "cannot tell whether the server of $prefix runs (${state#ERROR: }); nothing removed" ;;
  esac
fi

# What `make install` installs (cmake/install.cmake), below PREFIX; the
# doc/ pages are every page there.
files="bin/linux-amd64/launcher
bin/launcher
bin/link.sh
bin/prepare-data-dir.sh
share/man/man1/launcher.1
share/bash-completion/completions/launcher
share/doc/launcher/README.md
share/doc/launcher/examples/systemd/launcher-simple.service
share/doc/launcher/examples/systemd/launcher-forking.service
share/doc/launcher/examples/logrotate/launcher"
for page in "$prefix"/share/doc/launcher/doc/*.md; do
  [ -f "$page" ] && files="$files
${page#"$prefix/"}"
done
# Deepest first: each is removed only when nothing else is left in it.
dirs="bin/linux-amd64
share/man/man1
share/man
share/bash-completion/completions
share/bash-completion
share/doc/launcher/examples/systemd
share/doc/launcher/examples/logrotate
share/doc/launcher/examples
share/doc/launcher/doc
share/doc/launcher
share/doc
share"

removed=0
while IFS= read -r file; do
  if [ -e "$prefix/$file" ] || [ -h "$prefix/$file" ]; then
    rm -f -- "$prefix/$file" || die "cannot remove $prefix/$file"
    removed=$((removed + 1))
  fi
done <<EOF
$files
EOF
echo "uninstall: removed the launcher's $removed files from $prefix"

# entries DIR: the names in DIR, blank-separated, in the shell's order.
entries() {
  list=""
  for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$entry" ] || [ -h "$entry" ] || continue
    list="$list ${entry##*/}"
  done
  echo "${list# }"
}

# A directory of a data directory's own, not a link to elsewhere.
own_dir() {
  [ -d "$1" ] && [ ! -h "$1" ]
}

# purge_data DIR: what the launcher made in the data directory DIR.
purge_data() {
  dir=$1
  gone=""
  if [ "$dir" != "$prefix" ]; then
    for link in etc plugin secrets-plugin; do
      if [ -h "$dir/$link" ]; then
        case $(readlink -- "$dir/$link") in
          "$prefix"/* | "$resolved"/*)
            rm -f -- "$dir/$link" || die "cannot remove $dir/$link"
            gone="$gone $link"
            ;;
        esac
      fi
    done
  fi
  if [ -h "$dir/var" ]; then
    echo "uninstall: $dir/var is a symbolic link; left as it is"
  elif [ "$purge" = all ] && [ -d "$dir/var" ]; then
    all=$(entries "$dir/var")
    rm -rf -- "$dir/var" || die "cannot remove $dir/var"
    echo "uninstall: removed all of $dir/var${all:+: $all}"
  elif own_dir "$dir/var"; then
    for sub in run log; do
      if [ -h "$dir/var/$sub" ]; then
        echo "uninstall: $dir/var/$sub is a symbolic link; left as it is"
        continue
      fi
      own_dir "$dir/var/$sub" || continue
      for file in launcher.pid launcher.log server.log; do
        if [ -f "$dir/var/$sub/$file" ] || [ -h "$dir/var/$sub/$file" ]; then
          rm -f -- "$dir/var/$sub/$file" || die "cannot remove $dir/var/$sub/$file"
          gone="$gone var/$sub/$file"
        fi
      done
      rmdir -- "$dir/var/$sub" 2>/dev/null && gone="$gone var/$sub"
    done
    rmdir -- "$dir/var" 2>/dev/null && gone="$gone var"
  fi
  [ -z "$gone" ] || echo "uninstall: removed what the launcher made in $dir:$gone"
  if own_dir "$dir/var"; then
    left=$(entries "$dir/var")
    [ -z "$left" ] || echo "uninstall: left in $dir/var: $left (PURGE=all removes all of var/)"
  fi
}

if [ -n "$purge" ]; then
  config=""
  for entry in bin/launcher.properties etc; do
    if [ -e "$prefix/$entry" ] || [ -h "$prefix/$entry" ]; then
      rm -rf -- "${prefix:?}/$entry" || die "cannot remove $prefix/$entry"
      config="$config $entry"
    fi
  done
  [ -z "$config" ] || echo "uninstall: removed the configuration of $prefix:$config"
  while IFS= read -r dir; do
    purge_data "$dir"
  done <<EOF
$data_dirs
EOF
  rm -f -- "$prefix/$marker"
  rmdir -- "$prefix/lib" 2>/dev/null || true
fi

while IFS= read -r dir; do
  rmdir -- "$prefix/$dir" 2>/dev/null || true
done <<EOF
$dirs
EOF

kept=""
for entry in bin/launcher.properties etc lib var; do
  if [ -e "$prefix/$entry" ] || [ -h "$prefix/$entry" ]; then
    kept="$kept $entry"
  fi
done
if [ -z "$purge" ] && [ -n "$kept" ]; then
  printf '%s\n' "This directory held a launcher installation; make uninstall kept the" \
    "configuration, lib/ and var/. make install PREFIX=$prefix installs it again;" \
    "make uninstall PREFIX=$prefix PURGE=yes (or PURGE=all) removes what is left." \
    >"$prefix/$marker" || die "cannot write $prefix/$marker"
  echo "uninstall: kept in $prefix:$kept ($marker marks it for a later PURGE=yes or PURGE=all)"
else
  rmdir -- "$prefix/bin" 2>/dev/null || true
  if [ -n "$kept" ]; then
    echo "uninstall: left in $prefix:$kept (not the launcher's)"
  elif rmdir -- "$prefix" 2>/dev/null; then
    echo "uninstall: removed $prefix, which was left empty"
  fi
fi
