#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format makes of it, and names the files.
set -euo pipefail
cd "$1"
if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed (scripts/install-deps installs it): the format cannot be checked"
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -co --exclude-standard -- 'src/*.[ch]pp' 'tests/*.[ch]pp' 'bench/*.[ch]pp' \
    'fuzz/*.[ch]pp' 'marlixgen_protocol/*.[ch]pp')
else
  mapfile -t files < <(find src tests bench fuzz marlixgen_protocol -name '*.[ch]pp' -not -path '*/node_modules/*')
fi
bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ "${#bad[@]}" -gt 0 ]; then
  echo "not formatted (run clang-format -i on them):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "${#files[@]} files formatted"
