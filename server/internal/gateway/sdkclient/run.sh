#!/usr/bin/env bash
# Runs client.mjs with the MCP SDK installed from the committed lockfile.
# Usage: run.sh <server program> <work folder>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
server="$1"
work="$2"
command -v node >/dev/null || { echo "node is not installed (scripts/setup installs it)" >&2; exit 1; }
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/client.mjs" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >&2)
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
cd "$work"
exec node client.mjs "$server"
