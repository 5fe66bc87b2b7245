#!/usr/bin/env bash
# Runs one test of a sanitizer tree (or, until the tree is built, the tree's own CTest) so that any sanitizer report
# fails the test that made it. A CTest of the tree runs its tests side by side on the cores this process may use
# (nproc follows a container's or a taskset's limit; the machine's count does not).
set -euo pipefail
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
exec "$@"
