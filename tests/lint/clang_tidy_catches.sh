#!/usr/bin/env bash
# Shows that Lint.ClangTidy still sees into a unity build: a unity file as marlix_unity (CMakeLists.txt) writes it
# compiles a clean source and one with a finding, beside a header both include that has one too; the check must fail,
# name the finding by its source and line, and name the header's finding once.
# clang_tidy_catches.sh SOURCE (the checkout, for its checks and clang_tidy.py)
set -euo pipefail
checkout="$(cd "$1" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/source/src" "$tmp/build/unity"
cp "$checkout/.clang-tidy" "$tmp/source/"
cat >"$tmp/source/src/planted.hpp" <<'EOF'
#pragma once
inline int planted_sign(int v) {
  if (v < 0) {
    return -1;
  } else {
    return 1;
  }
}
EOF
cat >"$tmp/source/src/clean.cpp" <<'EOF'
#include "planted.hpp"
int clean_twice(int v) { return 2 * planted_sign(v); }
EOF
cat >"$tmp/source/src/planted.cpp" <<'EOF'
#include "planted.hpp"
int planted_parity(int v) {
  if (v % 2 == 0) {
    return 0;
  } else {
    return planted_sign(v);
  }
}
EOF
cat >"$tmp/build/unity/fixture_1.cpp" <<'EOF'
// Unity translation unit (marlix_unity, CMakeLists.txt): the files below compiled as one.
#include "../../source/src/clean.cpp"  // NOLINT(bugprone-suspicious-include)
#include "../../source/src/planted.cpp"  // NOLINT(bugprone-suspicious-include)
EOF
cat >"$tmp/build/compile_commands.json" <<EOF
[{"directory": "$tmp/build", "file": "$tmp/build/unity/fixture_1.cpp",
  "command": "c++ -std=c++20 -I$tmp/source/src -o unity/fixture_1.o -c $tmp/build/unity/fixture_1.cpp"}]
EOF
fail() {
  echo "FAILED: $1"
  exit 1
}
# No dependency record in this tree, so nothing is kept between runs: the unit is checked every time.
status=0
out="$(MARLIX_TIDY_CACHE="$tmp/cache" python3 "$checkout/tests/lint/clang_tidy.py" "$tmp/source" "$tmp/build" \
  --jobs 1)" || status=$?
echo "$out"
[ "$status" -eq 1 ] || fail "the check passed (status $status) over a unit with a finding"
grep -q "^$tmp/source/src/planted\.cpp:5:5: warning: .* \[readability-else-after-return\]" <<<"$out" ||
  fail "the source's finding is not named by its source and line"
[ "$(grep -c "^$tmp/source/src/planted\.hpp:5:5: warning:" <<<"$out")" -eq 1 ] || fail "the header's finding is not named once"
grep -q '^2 files in 1 units' <<<"$out" || fail "the unit's sources are not counted"
echo "the unity unit's findings are named by their files"
