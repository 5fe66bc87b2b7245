#!/usr/bin/env bash
# Runs a command (the sanitizer tree's tests) so that any sanitizer report fails the test that made it.
set -euo pipefail
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
exec "$@"
