#!/usr/bin/env bash
# A suite whose set-up fails must fail under ctest: exit non-zero, and print no "[  SKIPPED ]" (ctest would
# count the case as skipped, which passes the run).
set -uo pipefail
out=$("$1" --gtest_filter='SuiteThatCannotSetUp.*' 2>&1); rc=$?
printf '%s\n' "$out"
if [ $rc -eq 0 ]; then echo "expected a failing exit status"; exit 1; fi
if grep -qF '[  SKIPPED ]' <<<"$out"; then echo "a case of a suite that could not set up was reported as skipped"; exit 1; fi
grep -qF '[  FAILED  ] SuiteThatCannotSetUp.NeverRuns' <<<"$out" || { echo "the case was not reported as failed"; exit 1; }
