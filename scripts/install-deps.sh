#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test; `install-deps.sh fuzz` adds
# what the fuzz targets need (clang's libFuzzer runtime).
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build ccache pkg-config git clang-format
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev postgresql postgresql-contrib
  libssl-dev libargon2-dev libgit2-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libarchive-dev zlib1g-dev libkf5syntaxhighlighting-dev libcli11-dev libspdlog-dev libfmt-dev
  libhowardhinnant-date-dev tzdata libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl ca-certificates jq
  chromium
)
# Node runs the suites that drive the server with the official MCP client library. A Node that came from
# elsewhere brings its own npm and is kept as it is.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PKGS+=(nodejs npm)
fi
if [ "${1:-}" = fuzz ]; then
  PKGS+=(clang libclang-rt-14-dev)
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
