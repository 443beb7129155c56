#!/bin/sh
# Installs the Debian packages that the tools in this folder (picture,
# analyse, capacity) and their tests need, for Debian's /usr/bin/python3,
# or the packages named as arguments, for what --for WHAT says (make python
# names the module's, make fuzz AFL++'s).
#
#     tools/install-deps.sh [--for WHAT] [PACKAGE ...]
#
# Does nothing when all are installed. Otherwise it says which packages are
# missing, what for, and the commands it runs, then runs apt-get update and
# apt-get install, as root or through sudo, with their output.
set -e

purpose="the tools in tools/ and their tests"
if [ "$1" = "--for" ]; then
    purpose=$2
    shift 2
fi
PACKAGES="${*:-python3 python3-numpy python3-matplotlib python3-pil}"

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
    as_root="sudo "
else
    echo "install-deps.sh: Debian packages missing for $purpose:$missing; run as root or install sudo" >&2
    exit 1
fi

echo "install-deps.sh: Debian packages missing for $purpose:$missing"
echo "install-deps.sh: installing them: ${as_root}apt-get update, then ${as_root}apt-get install -y$missing"
if [ -n "$as_root" ]; then
    echo "install-deps.sh: sudo may ask for your password"
fi
${as_root}apt-get update
${as_root}env DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
echo "install-deps.sh: installed$missing"
