#!/usr/bin/env bash
# Fails when a log file or a recorded event of a test session holds one of
# the session's secrets: the passwords and passphrases of the test services
# (read from their environment file), the body lines of their private keys,
# and the fixture secrets the tests declared (secrets-*.txt in the record).
# A hit is reported by file and line number and the secret by its length and
# first two characters, so the report leaks nothing itself. A record with no
# file to scan fails too: a scan that saw nothing proves nothing.
#   scan-secrets.sh SERVICES_ENV RECORD_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: scan-secrets.sh SERVICES_ENV RECORD_DIR" >&2; exit 2; }
env_file="$1" record="$2"
[ -f "$env_file" ] || { echo "no services environment file: $env_file" >&2; exit 2; }
[ -d "$record" ] || { echo "no record directory: $record" >&2; exit 2; }

secrets="$(mktemp)"
trap 'rm -f "$secrets" "$secrets.all"' EXIT
(
  set +u
  # shellcheck disable=SC1090
  source "$env_file"
  for name in $(compgen -v VELTRANE_TEST_); do
    value="${!name}"
    case "$name" in
      *PASSWORD | *PASSPHRASE) printf '%s\n' "$value" ;;
      # A key file's body, without its armour lines.
      *_KEY) [ -f "$value" ] && grep -v -e '^-----' "$value" ;;
    esac
  done
  cat "$record"/secrets-*.txt 2>/dev/null
) >"$secrets.all"
# Short texts would match by chance.
awk 'length($0) >= 6' "$secrets.all" | sort -u >"$secrets"

mapfile -t files < <(find "$record" -type f ! -name 'secrets-*.txt' | sort)
if [ "${#files[@]}" -eq 0 ]; then
  echo "secret scan failed: nothing recorded in $record"
  exit 1
fi
hits=0
while IFS= read -r secret; do
  while IFS= read -r found; do
    [ -n "$found" ] || continue
    echo "secret scan: a secret of ${#secret} characters starting \"${secret:0:2}\" is in ${found%:*} at line ${found##*:}"
    hits=$((hits + 1))
  done < <(grep -nF -e "$secret" -- "${files[@]}" /dev/null | cut -d: -f1,2)
done <"$secrets"
verdict=passed
[ "$hits" -eq 0 ] || verdict=failed
echo "secret scan $verdict: $(wc -l <"$secrets") secrets looked for in ${#files[@]} files, $hits hits"
[ "$hits" -eq 0 ]
