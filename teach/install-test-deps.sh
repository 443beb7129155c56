#!/bin/sh
# Installs what the page's browser tests need, where it is missing: Debian's
# Chromium (unless CHROMIUM names a browser elsewhere), through
# tools/install-deps.sh, and playwright-core at the version pinned in
# package-lock.json, from npm, which downloads no browser. Each install says
# what it installs before it runs, and shows the installer's output.
set -e
cd "$(dirname "$0")"

if [ -n "$CHROMIUM" ]; then
  [ -x "$CHROMIUM" ] || { echo "install-test-deps.sh: CHROMIUM=$CHROMIUM is not a program" >&2; exit 1; }
elif ! command -v chromium >/dev/null 2>&1; then
  if ! command -v sudo >/dev/null 2>&1 && [ "$(id -u)" != 0 ]; then
    echo "install-test-deps.sh: Chromium is missing; install Debian's chromium, or set CHROMIUM" >&2
    exit 1
  fi
  ../tools/install-deps.sh --for "the teaching page's browser tests (Chromium)" chromium
fi

command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || {
  echo "install-test-deps.sh: the browser tests need Node.js 20 or later with npm" >&2
  exit 1
}
pinned=$(node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version')
installed=$(node -p 'try { require("./node_modules/playwright-core/package.json").version } catch (e) { "" }')
if [ "$installed" != "$pinned" ]; then
  echo "install-test-deps.sh: the browser tests drive Chromium through npm's playwright-core;"
  echo "install-test-deps.sh: installing playwright-core $pinned into teach/node_modules: npm ci"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
