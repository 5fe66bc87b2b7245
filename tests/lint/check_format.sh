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
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
# One clang-format for every file (a process per file took minutes on a loaded machine); it names each file that
# differs in its complaints.
if ! out="$(clang-format --dry-run -Werror "${existing[@]}" 2>&1)"; then
  echo "not formatted (run clang-format -i on them):"
  grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/  /'
  exit 1
fi
echo "${#files[@]} files formatted"
