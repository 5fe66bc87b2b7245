#!/usr/bin/env bash
# Configures a clang build with the fuzz targets (nothing else of the project is built there) and builds them.
# Usage: build-targets.sh SOURCE_DIR BUILD_DIR CLANG CLANGXX
set -euo pipefail
src=$1 dir=$2 cc=$3 cxx=$4
# Keyed relative to the checkout, as scripts/build keys the main tree, so that a fresh clone elsewhere finds these
# compiles in the cache too.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$src" && pwd)}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARLIX_FUZZ=ON -DMARLIX_BUILD_TESTS=OFF -DMARLIX_BUILD_WINDOW=OFF >/dev/null
cmake --build "$dir" --target fuzz_targets
