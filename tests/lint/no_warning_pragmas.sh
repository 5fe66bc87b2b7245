#!/usr/bin/env bash
# Fails when a C++ file turns off g++'s mismatched new/delete check itself: the false warning on Asio's coroutine
# frames is turned off per module in src/CMakeLists.txt, so the rest of a file keeps the check.
set -euo pipefail
cd "$1"
hits=$(grep -rnE --include='*.[ch]pp' '#[[:space:]]*pragma[[:space:]]+(GCC|clang)[[:space:]]+diagnostic[[:space:]]+ignored[[:space:]]+"-Wmismatched-new-delete"' \
  src tests bench fuzz marlixgen_protocol --exclude-dir=node_modules || true)
if [ -n "$hits" ]; then
  echo "the mismatched new/delete check is turned off per module in src/CMakeLists.txt, not in a file:"
  echo "$hits"
  exit 1
fi
echo "no file turns the mismatched new/delete check off"
