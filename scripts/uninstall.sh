#!/bin/sh
# Removes from an installation what `make install` put there:
#
#   sh scripts/uninstall.sh PREFIX [purge]     (what `make uninstall` runs)
#
# The launcher's own files go: the binary, the wrapper, the helpers beside
# it, the manual page, the completion, README.md and the examples in
# share/doc/launcher/, and then whatever directories that leaves empty. The
# operator's files stay: the configuration (bin/launcher.properties, etc/),
# the server's JAR files in lib/ and the data directory var/, so that a
# later `make install PREFIX=...` finds them again. With "purge"
# (`make uninstall PURGE=yes`) the configuration and var/ go as well; lib/
# goes only when it is empty. A data directory elsewhere (node.data-dir) is
# never touched, nor are the entries that `make link` made.
#
# It refuses a PREFIX that holds no launcher installation, and one whose
# pid file in PREFIX/var names a server that runs. Stop the server first.
set -eu

die() {
  echo "uninstall: $*" >&2
  exit 1
}

[ $# -ge 1 ] && [ $# -le 2 ] || {
  echo "usage: sh scripts/uninstall.sh PREFIX [purge]" >&2
  exit 2
}
purge=no
case ${2-} in
  "") ;;
  purge) purge=yes ;;
  *) die "the second argument is 'purge' or nothing, not '$2'" ;;
esac
[ -n "$1" ] || die "PREFIX is not given: name the installation to remove, e.g. make uninstall PREFIX=/opt/app"
prefix=$(CDPATH='' cd -- "$1" 2>/dev/null && pwd) || die "PREFIX '$1' is not a directory"
[ -f "$prefix/bin/linux-amd64/launcher" ] && [ -f "$prefix/bin/launcher" ] ||
  die "$prefix is not a launcher installation: $prefix/bin/linux-amd64/launcher or $prefix/bin/launcher is missing"

# A server that runs would lose its launcher (and, with purge, its pid
# file). Asked only when a pid file names a process: `status` creates what
# is missing of the data directory, as whoever runs it. The pid file lies in
# the data directory: PREFIX's own, or the node.data-dir of
# etc/node.properties (the layout the units recommend, /var/lib/app).
data_dir=$(sed -n 's/^[[:space:]]*node\.data-dir[[:space:]]*[=:][[:space:]]*//p' \
  "$prefix/etc/node.properties" 2>/dev/null | tail -n 1)
recorded=no
for pid_file in "$prefix/var/run/launcher.pid" ${data_dir:+"$data_dir/var/run/launcher.pid"}; do
  [ -s "$pid_file" ] && recorded=yes
done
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

# What `make install` installs (cmake/install.cmake), below PREFIX.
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
# Deepest first: each is removed only when nothing else is left in it.
dirs="bin/linux-amd64
share/man/man1
share/man
share/bash-completion/completions
share/bash-completion
share/doc/launcher/examples/systemd
share/doc/launcher/examples/logrotate
share/doc/launcher/examples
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

if [ "$purge" = yes ]; then
  rm -rf -- "$prefix/etc" "$prefix/var" || die "cannot remove the configuration or var/ of $prefix"
  rm -f -- "$prefix/bin/launcher.properties" || die "cannot remove $prefix/bin/launcher.properties"
  rmdir -- "$prefix/lib" 2>/dev/null || true
fi

while IFS= read -r dir; do
  rmdir -- "$prefix/$dir" 2>/dev/null || true
done <<EOF
$dirs
EOF
rmdir -- "$prefix/bin" 2>/dev/null || true

echo "uninstall: removed the launcher's $removed files from $prefix"
kept=""
for entry in bin/launcher.properties etc lib var; do
  if [ -e "$prefix/$entry" ] || [ -h "$prefix/$entry" ]; then
    kept="$kept $entry"
  fi
done
if [ -n "$kept" ]; then
  echo "uninstall: kept in $prefix:$kept"
elif rmdir -- "$prefix" 2>/dev/null; then
  echo "uninstall: removed $prefix, which was left empty"
fi
