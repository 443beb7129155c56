#!/bin/sh
# Installs Debian's emscripten, which builds the page's WebAssembly engine,
# where em++ is missing: as root or through sudo, announced first. apt-get is
# first asked what it would do, and nothing is installed when that would
# replace or remove the Node.js already there (a newer one than Debian's, as
# the browser tests need, is kept as it is).
set -e

command -v em++ >/dev/null 2>&1 && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "install-deps.sh: em++ is missing: install Debian's emscripten (apt-get install emscripten)" >&2
    exit 1
fi

echo "install-deps.sh: Debian's emscripten (with binaryen, clang-14, lld-14) is missing for the WebAssembly engine"
echo "install-deps.sh: installing it: ${as_root:+$as_root }apt-get update, then ${as_root:+$as_root }apt-get install -y --no-install-recommends emscripten"
$as_root apt-get update
plan=$($as_root apt-get install -s --no-install-recommends emscripten)
if command -v node >/dev/null 2>&1 && printf '%s\n' "$plan" | grep -Eq '^(Inst|Remv) (nodejs|libnode[0-9]*) '; then
    echo "install-deps.sh: installing emscripten would replace Node.js $(node --version):" >&2
    printf '%s\n' "$plan" | grep -E '^(Inst|Remv) (nodejs|libnode)' >&2
    echo "install-deps.sh: install emscripten by hand, or build elsewhere" >&2
    exit 1
fi
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends emscripten
