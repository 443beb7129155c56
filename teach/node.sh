#!/bin/sh
# Runs Node.js 20 or later for the browser tests: the system's node where it
# is that new, else the one install-test-deps.sh put into node20/.
here="$(dirname "$0")"
if [ "$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)" -ge 20 ]; then
  exec node "$@"
fi
for node in "$here"/node20/node_modules/node-linux-*/bin/node; do
  [ -x "$node" ] && exec "$node" "$@"
done
echo "node.sh: no Node.js 20 or later: run teach/install-test-deps.sh" >&2
exit 1
