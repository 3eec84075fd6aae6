# Sourced by the set-up, build, test and run scripts. The front end needs
# Node.js 20.19 or newer; when the machine's node is older, or missing, the
# pinned one that setup.sh fetched goes first on PATH for these scripts only.
# shellcheck shell=bash

node_new_enough() {
  command -v node >/dev/null 2>&1 &&
    node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a==20&&b>=19)?0:1)' >/dev/null 2>&1
}

# The folder the pinned Node.js binary is (or will be) extracted to.
pinned_node_dir() {
  local scripts cache name version
  scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  cache="${VELTRANE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltrane-deps}"
  read -r name version _ < <(grep -v '^\s*#' "$scripts/node-dist.txt" | sed '/^\s*$/d' | head -n 1)
  echo "$cache/$name-$version"
}

if ! node_new_enough && [ -x "$(pinned_node_dir)/node" ]; then
  PATH="$(pinned_node_dir):$PATH"
  export PATH
fi
