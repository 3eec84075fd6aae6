#!/usr/bin/env bash
# Fetches the prebuilt engine libraries and the SQLite sources listed in
# npm-deps.txt (or the packages of the list file given) into a cache outside
# the work tree, checks each tarball's checksum and extracts the named files.
# Quiet when everything is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="${1:-$here/npm-deps.txt}"
cache="${VELTRANE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltrane-deps}"
mkdir -p "$cache/tarballs"

fetch_one() {
  local name="$1" version="$2" sum="$3" files="$4"
  local dest="$cache/$(echo "${name#@}" | tr '/' '-')-$version"
  [ -f "$dest/.complete" ] && return 0
  local tarball="$cache/tarballs/$(echo "${name#@}" | tr '/' '-')-$version.tgz"
  if [ ! -f "$tarball" ] || ! echo "$sum  $tarball" | sha256sum -c --status; then
    rm -f "$tarball"
    echo "fetching $name@$version"
    if ! command -v npm >/dev/null; then
      echo "error: npm is needed to fetch $name@$version and is not installed" >&2
      exit 1
    fi
    if ! (cd "$cache/tarballs" && npm pack --silent "$name@$version" >/dev/null); then
      echo "error: could not download $name@$version with npm pack" >&2
      exit 1
    fi
  fi
  if ! echo "$sum  $tarball" | sha256sum -c --status; then
    echo "error: checksum mismatch for $name@$version ($tarball); removed it" >&2
    rm -f "$tarball"
    exit 1
  fi
  rm -rf "$dest.tmp" && mkdir -p "$dest.tmp"
  local paths=()
  IFS=',' read -ra parts <<<"$files"
  for f in "${parts[@]}"; do paths+=("package/$f"); done
  tar -xzf "$tarball" -C "$dest.tmp" "${paths[@]}" || {
    echo "error: $name@$version lacks one of: $files" >&2; exit 1; }
  for f in "${parts[@]}"; do mv "$dest.tmp/package/$f" "$dest.tmp/"; done
  rm -rf "$dest.tmp/package" "$dest"
  touch "$dest.tmp/.complete"
  mv "$dest.tmp" "$dest"
}

# Stable names for the build: one flat folder of links to the pinned files.
link_current() {
  local name="$1" version="$2" files="$3"
  local dest="$cache/$(echo "${name#@}" | tr '/' '-')-$version"
  IFS=',' read -ra parts <<<"$files"
  for f in "${parts[@]}"; do ln -sfn "$dest/$(basename "$f")" "$cache/current/$(basename "$f")"; done
}

while read -r name version sum files; do
  case "$name" in ''|'#'*) continue ;; esac
  fetch_one "$name" "$version" "$sum" "$files"
  # Only the engine libraries are linked for the build; other lists (the
  # Node.js binary) are used from their own folders.
  if [ "$list" = "$here/npm-deps.txt" ]; then
    mkdir -p "$cache/current"
    link_current "$name" "$version" "$files"
  fi
done <"$list"
