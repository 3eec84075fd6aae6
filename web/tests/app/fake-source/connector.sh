#!/bin/sh
# A stand-in for the catalogue's sample-data connector in the real-app import
# test. "read" emits "count" users starting at the stored cursor (the user at
# the cursor again, renamed), then the new cursor as state.
step="$1"
shift
state=""
while [ $# -gt 0 ]; do
  case "$1" in
    --state) state="$2"; shift 2 ;;
    *) shift ;;
  esac
done
config="$(cat)"
count="$(echo "$config" | sed -n 's/.*"count" *: *\([0-9]*\).*/\1/p')"
case "$step" in
  spec) echo '{"type":"SPEC","spec":{"connectionSpecification":{}}}' ;;
  check)
    echo '{"type":"LOG","log":{"level":"INFO","message":"checking"}}'
    echo '{"type":"CONNECTION_STATUS","connectionStatus":{"status":"SUCCEEDED"}}'
    ;;
  discover)
    echo '{"type":"CATALOG","catalog":{"streams":[{"name":"users","json_schema":{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":["null","string"]},"updated_at":{"type":["null","string"],"format":"date-time"}}},"supported_sync_modes":["full_refresh","incremental"],"source_defined_cursor":true,"default_cursor_field":["id"],"source_defined_primary_key":[["id"]]}]}}'
    ;;
  read)
    start=1
    if [ -n "$state" ]; then
      cursor="$(sed -n 's/.*"cursor" *: *\([0-9]*\).*/\1/p' "$state")"
      [ -n "$cursor" ] && start="$cursor"
    fi
    # A run from a kept state emits later, as a real connector's clock would:
    # the deduplicated view keeps the latest copy of a row by that time.
    emitted=1700000000000
    [ -n "$state" ] && emitted=$((emitted + 1000000))
    i="$start"
    last=$((start + count - 1))
    while [ "$i" -le "$last" ]; do
      name="user$i"
      [ -n "$state" ] && [ "$i" = "$start" ] && name="user$i again"
      echo "{\"type\":\"RECORD\",\"record\":{\"stream\":\"users\",\"data\":{\"id\":$i,\"name\":\"$name\",\"updated_at\":\"2024-05-0${i}T10:00:00Z\"},\"emitted_at\":$((emitted + i))}}"
      i=$((i + 1))
    done
    echo "{\"type\":\"STATE\",\"state\":{\"type\":\"LEGACY\",\"data\":{\"cursor\":$last}}}"
    ;;
  *) echo "unknown step $step" >&2; exit 2 ;;
esac
