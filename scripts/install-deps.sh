#!/bin/sh
# Installs the Debian packages that the demo or the tests need, when any of
# them is missing:
#
#   sh scripts/install-deps.sh demo    what `make demo` needs
#   sh scripts/install-deps.sh test    what `make test` needs (the default)
#
# `make demo` and `make test` run it themselves. It says what is missing and
# why, then installs it with apt-get: directly as root, through sudo
# otherwise. Without root and without sudo it prints the apt-get line to run
# as root and exits 1. A JDK in JAVA_HOME counts as installed.
set -eu

purpose=${1:-test}
case $purpose in
  demo) what="the demo needs" needed_by="the demo" ;;
  test) what="the tests need" needed_by="the tests" ;;
  *)
    echo "usage: sh scripts/install-deps.sh [demo|test]" >&2
    exit 2
    ;;
esac

say() {
  echo "install-deps: $*"
}

have_cmd() { command -v "$1" >/dev/null 2>&1; }

# A JDK is java, javac and jar, from JAVA_HOME when it holds them, else
# from PATH (where the demo and the tests look too).
have_jdk() {
  if [ -n "${JAVA_HOME:-}" ]; then
    if [ -x "$JAVA_HOME/bin/java" ] && [ -x "$JAVA_HOME/bin/javac" ] && [ -x "$JAVA_HOME/bin/jar" ]; then
      return 0
    fi
    say "JAVA_HOME=$JAVA_HOME holds no java, javac and jar; looking in PATH" >&2
  fi
  have_cmd java && have_cmd javac && have_cmd jar
}

have_gtest() {
  for dir in /usr/include /usr/local/include; do
    [ -f "$dir/gtest/gtest.h" ] || continue
    for lib in /usr/lib/x86_64-linux-gnu /usr/lib /usr/local/lib; do
      [ -f "$lib/libgtest.a" ] || [ -f "$lib/libgtest.so" ] && return 0
    done
  done
  return 1
}

# need: the missing packages; why: one line per package saying what it is for.
need=""
why=""
want() {
  case " $need " in *" $1 "*) return 0 ;; esac
  need="$need $1"
  why="$why
  $1: $2"
}

have_cmd cmake || want cmake "configures the build"
have_cmd g++ || want g++ "compiles the launcher (C++20)"
have_jdk || want openjdk-17-jdk-headless "java, javac and jar for the demo server and the tests"
have_cmd python3 || want python3 "the demo's port choice and HTTP check, the end-to-end tests"
if [ "$purpose" = test ]; then
  have_gtest || want libgtest-dev "the unit tests (GoogleTest)"
  have_cmd groff || want groff-base "the manual page check"
  have_cmd bash || want bash "the CI script"
  have_cmd systemd-analyze || want systemd "systemd-analyze, to check the shipped units"
  have_cmd systemd-nspawn || want systemd-container "boots systemd in a container, to run the shipped units"
  have_cmd man || want man-db "systemd-analyze verify runs man for the units' Documentation="
  { have_cmd logrotate || [ -x /usr/sbin/logrotate ]; } || want logrotate "the test of the log rotation recipe"
  [ -f /usr/share/bash-completion/bash_completion ] || want bash-completion "the completion tests through its loader"
  have_cmd gdb || want gdb "stops the launcher at a chosen point in the race tests"
  have_cmd strace || want strace "shows which signals the launcher sends in the race tests"
  have_cmd clang++ || want clang "builds the fuzz targets (make fuzz)"
  [ -f "$(clang++ -print-runtime-dir 2>/dev/null)/libclang_rt.fuzzer-x86_64.a" ] ||
    want libclang-rt-14-dev "the libFuzzer runtime for the fuzz targets"
  # Servers nobody here wrote, whose main classes take program arguments.
  [ -f /usr/share/java/zookeeper.jar ] || want libzookeeper-java "ZooKeeper (zookeeper.jar), run through the launcher with etc/main.args"
  [ -f /usr/share/java/derbynet.jar ] || want libderby-java "the Derby network server (derbynet.jar), run through the launcher with etc/main.args"
  # The jetty9 package also sets up a service of its own, which the tests
  # do not use (where the init starts it, it takes port 8080: systemctl
  # disable --now jetty9).
  [ -f /usr/share/jetty9/start.jar ] || want jetty9 "Jetty 9 (jetty.home /usr/share/jetty9), whose quoted start failure the tests check"
  have_cmd podman || want podman "the container test's engine (make image)"
  { have_cmd runc || [ -x /usr/sbin/runc ]; } || want runc "the container runtime the container test uses"
  { have_cmd catatonit || [ -x /usr/libexec/podman/catatonit ]; } ||
    want catatonit "podman's init (podman run --init), in the container test"
  { have_cmd debootstrap || [ -x /usr/sbin/debootstrap ]; } ||
    want debootstrap "makes the container test's base image (scripts/container-base.sh)"
fi

if [ -z "$need" ]; then
  say "everything $what is installed"
  exit 0
fi
need=${need# }

say "missing for $needed_by:$why"
if ! have_cmd apt-get; then
  say "apt-get is not available: install these (Debian names) with your package manager: $need" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif have_cmd sudo; then
  say "not root: installing through sudo"
  as_root="sudo"
else
  say "not root and no sudo: as root, run" >&2
  echo "  apt-get update && apt-get install -y $need" >&2
  exit 1
fi
say "apt-get install -y $need"
$as_root apt-get update -qq
# shellcheck disable=SC2086 # one word per package
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
say "installed: $need"
