#!/usr/bin/env bash
# A short fuzz run of one target: every committed seed and kept regression input first, then new inputs for a few
# seconds (MARLIX_FUZZ_SECONDS, default 10). Inputs the run finds go to a scratch corpus, never into the tree; a
# crash, a hang or a sanitizer report fails the run and leaves the input under WORK/TARGET/artifacts/.
# Usage: run-target.sh BINARY FUZZ_SOURCE_DIR TARGET WORK
set -euo pipefail
bin=$1 fuzz_src=$2 target=$3 work=$4/$target
seconds=${MARLIX_FUZZ_SECONDS:-10}
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
dirs=("$fuzz_src/corpus/$target")
[ -d "$fuzz_src/regressions/$target" ] && dirs+=("$fuzz_src/regressions/$target")
exec "$bin" "$work/corpus" "${dirs[@]}" -dict="$fuzz_src/json.dict" -max_total_time="$seconds" -timeout=5 \
  -rss_limit_mb=2048 -max_len=16384 -artifact_prefix="$work/artifacts/" -print_final_stats=1
