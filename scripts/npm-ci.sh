#!/usr/bin/env bash
# `npm ci` in each Node package directory given (its package-lock.json pins every version), skipped while
# node_modules was installed from the same lock file. No install scripts run: nothing here needs one.
set -euo pipefail
for dir in "$@"; do
  lock=$dir/package-lock.json
  mark=$dir/node_modules/.installed-lock
  want=$(sha256sum "$lock" | cut -d' ' -f1)
  if [ -f "$mark" ] && [ "$(cat "$mark")" = "$want" ]; then
    continue
  fi
  (cd "$dir" && npm ci --ignore-scripts --omit=optional --no-audit --no-fund --loglevel=error)
  echo "$want" > "$mark"
done
