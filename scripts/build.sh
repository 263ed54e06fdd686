#!/usr/bin/env bash
# Configures and builds the project into build/ (or $VOSKARN_BUILD_DIR). ccache keeps rebuilds cheap.
# $VOSKARN_CMAKE_ARGS adds options when a build tree is first configured (-DVOSKARN_SANITIZE=ON, ...).
# Warnings in the project's own code are errors; VOSKARN_WERROR=off builds with them as warnings (a tree
# configured before is reconfigured when the setting changes). A sanitizer tree (-DVOSKARN_SANITIZE=ON) keeps
# them as warnings unless VOSKARN_WERROR says otherwise: the plain build judges the warnings, and g++ warns
# about more at the sanitizers' -O1 (in Boost's own headers too).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VOSKARN_BUILD_DIR:-$root/build}
jobs=${VOSKARN_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/voskarn-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Hash paths relative to the checkout so a fresh clone elsewhere (as in CI) still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1
werror_default=on
if [[ " ${VOSKARN_CMAKE_ARGS:-} " == *" -DVOSKARN_SANITIZE=ON "* ]] ||
  grep -qsx 'VOSKARN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  werror_default=off
fi
case ${VOSKARN_WERROR:-$werror_default} in
  [Oo][Ff][Ff] | 0 | [Nn][Oo] | [Ff][Aa][Ll][Ss][Ee]) werror=OFF ;;
  *) werror=ON ;;
esac
if [ ! -f "$build/build.ninja" ]; then
  # shellcheck disable=SC2086  # the options are meant to split into words
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSKARN_WERROR=$werror ${VOSKARN_CMAKE_ARGS:-} >/dev/null
elif ! grep -qx "VOSKARN_WERROR:BOOL=$werror" "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DVOSKARN_WERROR=$werror >/dev/null
fi
cmake --build "$build" -j "$jobs" "$@"
# The web pages' stylesheets and scripts (npm packages pinned by web-assets/package-lock.json) into static/.
bash "$root/scripts/build-assets.sh"
