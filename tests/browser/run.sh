#!/bin/sh
# Runs the dashboard page tests in headless Chromium against the real server binary.
# Usage: tests/browser/run.sh SERVER_BINARY [SCREENSHOT_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
server=${1:-${KELLOMA_SERVER:-}}
if [ -z "$server" ]; then
  echo "usage: $0 SERVER_BINARY [SCREENSHOT_DIR]" >&2
  exit 2
fi
server=$(cd "$(dirname "$server")" && pwd)/$(basename "$server")
shots=${2:-$(dirname "$server")/dashboard-screenshots}
cd "$here"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --silent
fi
exec node --test-reporter=spec dashboard.test.js "$server" "$shots"
