#!/usr/bin/env bash
# Configures and builds tests in a sanitizer tree of their own, beside the ordinary build; ccache keeps a second run
# short; the page in dist/ stays the main tree's (rebuilding it here would empty it under the main tree's tests).
# build.sh SOURCE DIR [SANITIZER TARGET...]: AddressSanitizer + UBSan and the unit and host tests unless told.
# Warnings are errors here as in the main tree, but for the two that g++ 12 reports falsely under the sanitizers
# inside Asio and the standard library's regex (the top-level CMakeLists.txt keeps those two warnings).
set -euo pipefail
src="$1" dir="$2"
sanitizer="${3:-ON}"
shift $(($# < 3 ? $# : 3))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(marlix_unit_tests marlix_host_tests marlix-browser-host marlix_db_writer)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$src" && pwd)}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
cmake -S "$src" -B "$dir" -G Ninja -DMARLIX_SANITIZE="$sanitizer" -DMARLIX_SANITIZER_RUN=OFF -DMARLIX_BUILD_WINDOW=OFF \
  -DMARLIX_BUILD_PAGE=OFF \
  -DMARLIX_WERROR=ON >/dev/null
cmake --build "$dir" --target "${targets[@]}"
