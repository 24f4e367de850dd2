#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the service needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  sqlite3 libsqlite3-dev
  libdcmtk-dev dcmtk libdcmtk17
  libcurl4-openssl-dev
  libcpp-httplib-dev
  nlohmann-json3-dev
  libssl-dev
  libkeyutils-dev
  libzip-dev
  zlib1g-dev
  libsystemd-dev
  libcli11-dev
  libfmt-dev
  libicu-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  python3-pydicom
  libfuse3-dev fuse3  # the tests' own share, whose reads and listings hang or fail at their word
  keyutils curl unzip wrk chromium
  util-linux procps
  linux-perf  # profiling the ingest path (perf record on bench/ingest)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
