#!/bin/sh
# Installs the Debian packages that the build and the tests need, when any
# of them is missing. Needs root (or sudo) only when something is missing.
set -eu

need=""
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_cmd cmake || need="$need cmake"
have_cmd ninja || need="$need ninja-build"
have_cmd g++ || need="$need g++"
have_cmd python3 || need="$need python3"
have_cmd javac || need="$need openjdk-17-jdk-headless"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
{ [ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || [ -f /usr/lib/libgtest.a ]; } || need="$need libgtest-dev"
have_cmd groff || need="$need groff-base"
have_cmd bash || need="$need bash"
have_cmd clang++ || need="$need clang"
[ -f "$(clang++ -print-runtime-dir 2>/dev/null)/libclang_rt.fuzzer-x86_64.a" ] || need="$need libclang-rt-14-dev"

if [ -z "$need" ]; then
  exit 0
fi
echo "installing:$need"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
