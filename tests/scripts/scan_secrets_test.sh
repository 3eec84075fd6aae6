#!/usr/bin/env bash
# scripts/scan-secrets.sh over small records, one case per row: what it must
# find (a service password, a private key's body line, a declared fixture
# secret), what it must pass, and that its report never repeats a secret.
set -uo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

key_line="MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7"
printf -- '-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n' "$key_line" >"$work/server.key"
cat >"$work/env" <<ENV
export VELTRANE_TEST_MYSQL_PASSWORD=tester-pw
export VELTRANE_TEST_SSH_KEY_PASSPHRASE='key pass phrase'
export VELTRANE_TEST_MYSQL_CLIENT_KEY=$work/server.key
export VELTRANE_TEST_MYSQL_HOST=127.0.0.1
ENV

# name | file in the record | its content | expected exit status
cases=(
  "clean log|a.log|connected to 127.0.0.1 as tester|0"
  "service password in a log|a.log|login with tester-pw failed|1"
  "passphrase with spaces in an event|events-1.jsonl|ssh\t{\"error\":\"key pass phrase\"}|1"
  "private key body in an event|b.events|x\t\"$key_line\"|1"
  "declared fixture secret|c.log|config {\"password\":\"s3cret-Pa55word\"}|1"
  "short declared text is no secret|c.log|pw is fine|0"
  "nothing recorded|||1"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name file content expected <<<"$row"
  record="$work/record-${name// /_}"
  mkdir -p "$record"
  printf 's3cret-Pa55word\npw\n' >"$record/secrets-1.txt"
  [ -n "$file" ] && printf "%b\n" "$content" >"$record/$file"
  report="$("$src/scripts/scan-secrets.sh" "$work/env" "$record" 2>&1)"
  status=$?
  leaked=""
  for secret in tester-pw "key pass phrase" "$key_line" s3cret-Pa55word; do
    [[ "$report" == *"$secret"* ]] && leaked="$secret"
  done
  if [ "$status" != "$expected" ] || [ -n "$leaked" ]; then
    echo "FAIL: $name: exit $status (expected $expected)${leaked:+, the report repeats a secret}"
    echo "$report"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "scan-secrets: all cases passed"
exit "$failures"
