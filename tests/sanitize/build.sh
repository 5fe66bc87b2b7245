#!/usr/bin/env bash
# Configures and builds the unit and host tests in an AddressSanitizer + UBSan tree of their own, beside the
# ordinary build; ccache keeps a second run short.
set -euo pipefail
src="$1" dir="$2"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S "$src" -B "$dir" -G Ninja -DMARLIX_SANITIZE=ON -DMARLIX_SANITIZER_RUN=OFF -DMARLIX_BUILD_WINDOW=OFF \
  -DMARLIX_WERROR="${MARLIX_WERROR:-OFF}" >/dev/null
cmake --build "$dir" --target marlix_unit_tests marlix_host_tests marlix-browser-host marlix_db_writer
