#!/bin/sh
# A fake Airbyte source for the import tests. Called as
#   connector.sh <step> [--catalog F] [--config /dev/stdin] [--state F]
# The configuration on standard input picks the behaviour ("mode") and, for
# "many", the number of records ("count").
step="$1"
shift
state=""
catalog=""
while [ $# -gt 0 ]; do
  case "$1" in
    --state) state="$2"; shift 2 ;;
    --catalog) catalog="$2"; shift 2 ;;
    *) shift ;;
  esac
done
config="$(cat)"
mode="$(echo "$config" | sed -n 's/.*"mode" *: *"\([a-z_]*\)".*/\1/p')"
count="$(echo "$config" | sed -n 's/.*"count" *: *\([0-9]*\).*/\1/p')"

log() { echo "{\"type\":\"LOG\",\"log\":{\"level\":\"INFO\",\"message\":\"$1\"}}"; }

case "$step" in
  check)
    [ "$mode" = quiet ] && exit 0
    log "checking"
    if [ "$mode" = fail ]; then
      echo "  bad credentials  " >&2
      exit 1
    fi
    if [ "$mode" = long_error ]; then
      # One line of "count" characters after a credential's name.
      printf 'token=' >&2
      head -c "$count" /dev/zero | tr '\0' a >&2
      exit 1
    fi
    echo '{"type":"CONNECTION_STATUS","connectionStatus":{"status":"SUCCEEDED"}}'
    ;;
  discover)
    echo '{"type":"CATALOG","catalog":{"streams":[{"name":"users"},{"name":"orders"}]}}'
    ;;
  read)
    case "$mode" in
      many)
        # Records of two streams, per-stream states every 10,000 records, and
        # lines the run must pass over or skip.
        log "reading"
        echo "this line is not JSON"
        echo '{"type":"RECORD","record":{"stream":"unknown","data":{},"emitted_at":1}}'
        echo '{"type":"RECORD","record":{"stream":"users","data":{},"emitted_at":1.5}}'
        awk -v n="$count" '
        function state(stream, cursor) {
          printf "{\"type\":\"STATE\",\"state\":{\"type\":\"STREAM\",\"stream\":{\"stream_descriptor\":{\"name\":\"%s\"},\"stream_state\":{\"cursor\":%d}}}}\n", stream, cursor;
        }
        BEGIN {
          for (i = 1; i <= n; i++) {
            s = (i % 2) ? "users" : "orders";
            printf "{\"type\":\"RECORD\",\"record\":{\"stream\":\"%s\",\"data\":{\"name\":\"n%d\",\"id\":%d},\"emitted_at\":%.0f}}\n", s, i, i, 1700000000000 + i;
            if (i % 10000 == 0 || i == n) {
              state("users", i - 1);
              state("orders", i);
            }
          }
        }'
        ;;
      echo)
        # What reached the connector: its configuration, the catalog and the
        # state file, as records; then a legacy state. Files it cannot read,
        # or a /tmp it cannot write, fail the step as a strict connector does.
        catalog_text="$(cat "$catalog")" || exit 4
        if [ -n "$state" ]; then state_text="$(cat "$state")" || exit 4; fi
        echo scratch > /tmp/scratch || exit 5
        echo "{\"type\":\"RECORD\",\"record\":{\"stream\":\"orders\",\"data\":$config,\"emitted_at\":-5}}"
        echo "{\"type\":\"RECORD\",\"record\":{\"stream\":\"orders\",\"data\":$catalog_text,\"emitted_at\":2}}"
        if [ -n "$state" ]; then
          echo "{\"type\":\"RECORD\",\"record\":{\"stream\":\"users\",\"data\":$state_text,\"emitted_at\":3}}"
        fi
        echo '{"type":"STATE","state":{"type":"LEGACY","data":{"resumed":true}}}'
        ;;
      global)
        echo '{"type":"STATE","state":{"type":"GLOBAL","global":{"shared_state":{"lsn":1}}}}'
        echo '{"type":"STATE","state":{"type":"GLOBAL","global":{"shared_state":{"lsn":2}}}}'
        ;;
      fail)
        echo '{"type":"RECORD","record":{"stream":"users","data":{"id":1},"emitted_at":1}}'
        echo '{"type":"STATE","state":{"type":"LEGACY","data":{"cursor":1}}}'
        echo "boom" >&2
        exit 1
        ;;
      trace_fail)
        # The failure told only as an Airbyte TRACE ERROR; standard error stays empty.
        echo '{"type":"TRACE","trace":{"type":"ERROR","emitted_at":1,"error":{"message":"Config invalid: token expired","failure_type":"config_error"}}}'
        exit 1
        ;;
      batch_then_slow)
        # A state, 10,000 records (the state counts towards the first batch
        # of 10,000 entries), another state, then a long wait.
        echo '{"type":"STATE","state":{"type":"LEGACY","data":{"cursor":"a"}}}'
        awk 'BEGIN { for (i = 1; i <= 10000; i++)
          printf "{\"type\":\"RECORD\",\"record\":{\"stream\":\"users\",\"data\":{\"id\":%d},\"emitted_at\":%d}}\n", i, i }'
        echo '{"type":"STATE","state":{"type":"LEGACY","data":{"cursor":"b"}}}'
        sleep 600
        ;;
      slow)
        echo '{"type":"RECORD","record":{"stream":"users","data":{"id":1},"emitted_at":1}}'
        echo '{"type":"STATE","state":{"type":"LEGACY","data":{"cursor":1}}}'
        sleep 600
        ;;
      *)
        log "nothing to read"
        ;;
    esac
    ;;
  *)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac
