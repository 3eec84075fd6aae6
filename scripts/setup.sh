#!/usr/bin/env bash
# One-time (and idempotent) machine set-up for building, running and testing
# Veltrane on Debian 12: Debian packages, the pinned npm-packed engine
# libraries, and the front end's node modules. Quiet when nothing is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then sudo "$@"; else
      echo "error: installing packages needs root (or sudo): $*" >&2; exit 1; fi
  else "$@"; fi
}

mapfile -t wanted < <(grep -v '^\s*#' "$here/debian-packages.txt" | sed '/^\s*$/d')
# dpkg-query exits non-zero when any asked package is unknown to it, which is
# exactly the case this step exists for: its listing is still complete.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null | awk '/ ok installed$/ {print $1}' || true)"
missing=()
for p in "${wanted[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  need_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  need_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v node >/dev/null || ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a==20&&b>=19)?0:1)'; then
  echo "error: Node.js 20.19 or newer is needed for the front end build (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

"$here/fetch-deps.sh"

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
  rm -rf "$node_cache/$sum.tmp" && mkdir -p "$node_cache/$sum.tmp"
  cp -a "$dir/node_modules" "$node_cache/$sum.tmp/node_modules"
  rm -rf "$node_cache/$sum" && mv "$node_cache/$sum.tmp" "$node_cache/$sum"
done
