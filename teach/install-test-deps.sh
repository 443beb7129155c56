#!/bin/sh
# Installs what the page's browser tests need, where it is missing: Debian's
# Chromium (unless CHROMIUM names a browser elsewhere), Node.js 20 or later
# (Debian's nodejs and npm where there is no node, both through
# tools/install-deps.sh; where the node there is older, as Debian 12's 18 is,
# the Node.js 20 that npm ships for this machine, pinned in
# node20/package-lock.json, into node20/, which node.sh then runs) and
# playwright-core at the version pinned in package-lock.json, from npm, which
# downloads no browser. Each install says what it installs before it runs,
# and shows the installer's output.
set -e
cd "$(dirname "$0")"

can_install() {
  command -v sudo >/dev/null 2>&1 || [ "$(id -u)" = 0 ]
}

if [ -n "$CHROMIUM" ]; then
  [ -x "$CHROMIUM" ] || { echo "install-test-deps.sh: CHROMIUM=$CHROMIUM is not a program" >&2; exit 1; }
elif ! command -v chromium >/dev/null 2>&1; then
  if ! can_install; then
    echo "install-test-deps.sh: Chromium is missing; install Debian's chromium, or set CHROMIUM" >&2
    exit 1
  fi
  ../tools/install-deps.sh --for "the teaching page's browser tests (Chromium)" chromium
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  if ! can_install; then
    echo "install-test-deps.sh: the browser tests need Node.js with npm; install Debian's nodejs and npm" >&2
    exit 1
  fi
  ../tools/install-deps.sh --for "the teaching page's browser tests (Node.js)" nodejs npm
fi
if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  wanted=$(node -p 'Object.values(require("./node20/package-lock.json").packages)[1].version')
  if [ "$(./node.sh --version 2>/dev/null)" != "v$wanted" ]; then
    echo "install-test-deps.sh: Node.js $(node --version) is older than 20: installing Node.js $wanted from npm into teach/node20: npm ci"
    (cd node20 && npm ci --no-audit --no-fund)
    [ "$(./node.sh --version)" = "v$wanted" ] || {
      echo "install-test-deps.sh: npm has no Node.js $wanted for this machine ($(uname -m))" >&2
      exit 1
    }
  fi
fi
pinned=$(node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version')
installed=$(node -p 'try { require("./node_modules/playwright-core/package.json").version } catch (e) { "" }')
if [ "$installed" != "$pinned" ]; then
  echo "install-test-deps.sh: the browser tests drive Chromium through npm's playwright-core;"
  echo "install-test-deps.sh: installing playwright-core $pinned into teach/node_modules: npm ci"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --engine-strict=false
fi
