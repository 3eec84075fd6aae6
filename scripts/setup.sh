#!/usr/bin/env bash
# One-time (and idempotent) machine set-up for building, running and testing
# Veltrane on Debian 12: Debian packages, the pinned npm-packed engine
# libraries, and the front end's node modules. Quiet when nothing is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
# Two set-ups at once (two clones, a build beside a test run) would share the
# package manager and the download caches: the second waits for the first.
lock_dir="${XDG_CACHE_HOME:-$HOME/.cache}"
mkdir -p "$lock_dir"
exec 9>"$lock_dir/veltrane-setup.lock"
flock 9

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then sudo "$@"; else
      echo "error: installing packages needs root (or sudo): $*" >&2; exit 1; fi
  else "$@"; fi
}

mapfile -t wanted < <(grep -v '^\s*#' "$here/debian-packages.txt" | sed '/^\s*$/d')
# npm fetches the pinned packages. Without it, Debian's npm (with its node)
# is installed; a node that comes with its own npm is left as it is.
command -v npm >/dev/null || wanted+=(npm)
# dpkg-query exits non-zero when any asked package is unknown to it, which is
# exactly the case this step exists for: its listing is still complete.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null | awk '/ ok installed$/ {print $1}' || true)"
missing=()
for p in "${wanted[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  need_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq || {
    echo "error: apt-get update failed; the packages to install were: ${missing[*]}" >&2; exit 1; }
  need_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || {
    echo "error: apt-get install failed for: ${missing[*]}" >&2; exit 1; }
fi

# shellcheck source=node-path.sh
source "$here/node-path.sh"
if ! node_new_enough; then
  found="$(node --version 2>/dev/null || echo none)"
  read -r node_pkg node_version _ < <(grep -v '^\s*#' "$here/node-dist.txt" | sed '/^\s*$/d' | head -n 1)
  echo "the front end needs Node.js 20.19 or newer (found: $found): using $node_pkg@$node_version for the build and tests"
  "$here/fetch-deps.sh" "$here/node-dist.txt" || {
    echo "error: could not fetch Node.js ($node_pkg@$node_version)" >&2; exit 1; }
  source "$here/node-path.sh"
  if ! node_new_enough; then
    echo "error: the fetched Node.js in $(pinned_node_dir) does not run here (found: $(node --version 2>&1 | head -n 1))" >&2
    exit 1
  fi
fi

"$here/fetch-deps.sh" || { echo "error: fetching the engine libraries failed" >&2; exit 1; }

# Front-end dependencies, installed from the committed lock files. Installed
# trees are kept outside the work tree by lock checksum: native modules
# (better-sqlite3) compile for minutes, so a fresh clone reuses them.
node_cache="${VELTRANE_NODE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltrane-node}"
for dir in "$root/web" "$root/web/packages/shared"; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.veltrane-lock.sha256"
  sum="$(cat "$dir/package-lock.json" "$dir/package.json" | sha256sum | cut -d' ' -f1)"
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ] && continue
  cached="$node_cache/$sum/node_modules"
  if [ -f "$cached/.veltrane-lock.sha256" ]; then
    rm -rf "$dir/node_modules"
    cp -a "$cached" "$dir/node_modules"
    continue
  fi
  echo "installing node modules in ${dir#"$root"/}"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || {
    echo "error: npm ci failed in ${dir#"$root"/}" >&2; exit 1; }
  echo "$sum" >"$stamp"
  # A folder of this run's own, moved into place whole: a copy into a
  # folder that already holds node_modules would nest the tree inside it.
  mkdir -p "$node_cache"
  staging="$(mktemp -d "$node_cache/$sum.XXXXXX")"
  cp -a "$dir/node_modules" "$staging/node_modules"
  rm -rf "$node_cache/$sum" && mv "$staging" "$node_cache/$sum"
done
