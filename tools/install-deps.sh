#!/bin/sh
# Installs the Debian packages that the tools in this folder (picture,
# analyse, and the studies capacity, basins and temperature, which run on
# Dask) and their tests need, for Debian's /usr/bin/python3, or the
# packages named as arguments (make python names the module's).
# Does nothing when all are installed; otherwise runs apt-get update and
# apt-get install, as root or through sudo.
set -e

PACKAGES="${*:-python3 python3-numpy python3-matplotlib python3-pil python3-distributed}"

missing=""
for package in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "install-deps.sh: missing:$missing; run as root or install sudo" >&2
    exit 1
fi

echo "install-deps.sh: installing$missing"
$as_root apt-get update
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
