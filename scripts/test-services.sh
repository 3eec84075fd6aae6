#!/usr/bin/env bash
# Starts (or stops) the loopback services the integration tests use:
# PostgreSQL 15 with TLS, MariaDB 10.11 with a TCP test user, sshd with a test
# user (password and ed25519 key), a D-Bus session with an unlocked
# gnome-keyring, Xvfb, and a Docker engine with a locally built busybox image
# and a loopback image registry (images run with "--pull always" must come
# from a registry: nothing can be pulled from outside here).
#
#   test-services.sh start DIR   start everything under DIR, write DIR/env
#   test-services.sh stop DIR    stop everything started under DIR
#
# DIR/env exports the addresses for the tests. A service that fails to come up
# stops the run with its log shown.
set -euo pipefail
cmd="${1:?usage: test-services.sh start|stop DIR}"
run="${2:?usage: test-services.sh start|stop DIR}"
pgbin=/usr/lib/postgresql/15/bin
ssh_user=veltrane-test
# Test-only credentials: they guard throwaway loopback servers in a temp dir.
ssh_password=veltrane-test-pw
key_passphrase=veltrane-key-pw
mysql_password=tester-pw

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

fail() {
  local what="$1" log="$2"
  echo "error: test service $what did not start; its log:" >&2
  [ -f "$log" ] && tail -n 60 "$log" >&2
  stop_all || true
  exit 1
}

wait_for() { # tries command for up to $1 seconds
  local secs="$1"; shift
  for _ in $(seq $((secs * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

as_user() { # run as a system user when root, else as ourselves
  local user="$1"; shift
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

env_line() { printf 'export %s=%q\n' "$1" "$2" >>"$run/env"; }

make_cert() {
  mkdir -p "$run/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$run/tls/server.key" -out "$run/tls/server.crt" >"$run/tls/log" 2>&1
  chmod 644 "$run/tls/server.crt" "$run/tls/server.key"
}

start_postgres() {
  local dir="$run/pg" port; port=$(free_port)
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  as_user postgres "$pgbin/initdb" -D "$dir/data" -U tester --auth=trust -E UTF8 >"$dir/initdb.log" 2>&1 \
    || fail postgres "$dir/initdb.log"
  cp "$run/tls/server.crt" "$run/tls/server.key" "$dir/data/"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir/data/server.crt" "$dir/data/server.key"
  chmod 600 "$dir/data/server.key"
  as_user postgres "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c ssl=on -c fsync=off" start >/dev/null 2>&1 \
    || fail postgres "$dir/server.log"
  env_line VELTRANE_TEST_PG_HOST 127.0.0.1
  env_line VELTRANE_TEST_PG_PORT "$port"
  env_line VELTRANE_TEST_PG_USER tester
  env_line VELTRANE_TEST_PG_DB postgres
  env_line VELTRANE_TEST_PG_SSL 1
}

start_mariadb() {
  local dir="$run/mysql" port; port=$(free_port)
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown mysql:mysql "$dir"
  as_user mysql mariadb-install-db --no-defaults --datadir="$dir/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 \
    || fail mariadb "$dir/install.log"
  as_user mysql mariadbd --no-defaults --datadir="$dir/data" --port="$port" --bind-address=127.0.0.1 \
    --socket="$dir/sock" --pid-file="$dir/pid" --log-error="$dir/server.log" \
    --ssl-cert="$run/tls/server.crt" --ssl-key="$run/tls/server.key" --ssl-ca="$run/tls/server.crt" \
    --innodb-flush-log-at-trx-commit=0 --skip-name-resolve >/dev/null 2>&1 &
  wait_for 60 mariadb --no-defaults -uroot --socket="$dir/sock" -e 'select 1' || fail mariadb "$dir/server.log"
  mariadb --no-defaults -uroot --socket="$dir/sock" <<SQL || fail mariadb "$dir/server.log"
CREATE USER 'tester'@'127.0.0.1' IDENTIFIED BY '$mysql_password';
GRANT ALL PRIVILEGES ON *.* TO 'tester'@'127.0.0.1' WITH GRANT OPTION;
CREATE DATABASE test;
SQL
  env_line VELTRANE_TEST_MYSQL_HOST 127.0.0.1
  env_line VELTRANE_TEST_MYSQL_PORT "$port"
  env_line VELTRANE_TEST_MYSQL_USER tester
  env_line VELTRANE_TEST_MYSQL_PASSWORD "$mysql_password"
  env_line VELTRANE_TEST_MYSQL_DB test
  env_line VELTRANE_TEST_MYSQL_SSL_CA "$run/tls/server.crt"
  # The self-signed pair also serves as a client certificate and its key.
  env_line VELTRANE_TEST_MYSQL_CLIENT_CERT "$run/tls/server.crt"
  env_line VELTRANE_TEST_MYSQL_CLIENT_KEY "$run/tls/server.key"
}

start_sshd() {
  local dir="$run/ssh" port; port=$(free_port)
  mkdir -p "$dir" /run/sshd
  if ! id "$ssh_user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/sh "$ssh_user"
  fi
  echo "$ssh_user:$ssh_password" | chpasswd
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519"
  ssh-keygen -q -t ed25519 -N "$key_passphrase" -C veltrane-test -f "$dir/id_ed25519"
  cp "$dir/id_ed25519.pub" "$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys"; chmod 755 "$dir"
  cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/pid
AuthorizedKeysFile $dir/authorized_keys
UsePAM yes
KbdInteractiveAuthentication no
PasswordAuthentication yes
PubkeyAuthentication yes
AllowTcpForwarding yes
StrictModes no
AllowUsers $ssh_user
LogLevel VERBOSE
CONF
  /usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log" || fail sshd "$dir/sshd.log"
  wait_for 10 test -s "$dir/pid" || fail sshd "$dir/sshd.log"
  env_line VELTRANE_TEST_SSH_HOST 127.0.0.1
  env_line VELTRANE_TEST_SSH_PORT "$port"
  env_line VELTRANE_TEST_SSH_USER "$ssh_user"
  env_line VELTRANE_TEST_SSH_PASSWORD "$ssh_password"
  env_line VELTRANE_TEST_SSH_KEY "$dir/id_ed25519"
  env_line VELTRANE_TEST_SSH_KEY_PASSPHRASE "$key_passphrase"
  env_line VELTRANE_TEST_SSH_HOST_KEY "$(cut -d' ' -f1,2 "$dir/host_ed25519.pub")"
}

keyring_owns_name() {
  DBUS_SESSION_BUS_ADDRESS="$1" dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'
}

start_dbus_keyring() {
  local dir="$run/dbus"
  mkdir -p "$dir/home/.local/share" "$dir/home/.cache"
  dbus-daemon --session --fork --address="unix:path=$dir/bus" --print-pid=1 >"$dir/pid" 2>"$dir/log" \
    || fail dbus "$dir/log"
  local addr="unix:path=$dir/bus"
  printf 'keyring-pw' | env -u DISPLAY HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" \
    XDG_RUNTIME_DIR="$dir" DBUS_SESSION_BUS_ADDRESS="$addr" \
    gnome-keyring-daemon --unlock --components=secrets --daemonize >"$dir/keyring.out" 2>"$dir/keyring.log" \
    || fail gnome-keyring "$dir/keyring.log"
  # Asking the bus who owns the name activates nothing: a call to the secret
  # service before our daemon owns it would start a second, locked one from
  # the bus's service files, with no login collection.
  wait_for 10 keyring_owns_name "$addr" || fail gnome-keyring "$dir/keyring.log"
  wait_for 10 env DBUS_SESSION_BUS_ADDRESS="$addr" dbus-send --session --print-reply \
    --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked \
    || fail gnome-keyring "$dir/keyring.log"
  env_line DBUS_SESSION_BUS_ADDRESS "$addr"
}

start_xvfb() {
  local dir="$run/xvfb"; mkdir -p "$dir"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" >"$dir/log" 2>&1 &
  echo $! >"$dir/pid"
  wait_for 15 test -s "$dir/display" || fail Xvfb "$dir/log"
  env_line DISPLAY ":$(tr -d '[:space:]' <"$dir/display")"
}

start_docker() {
  # Short paths: containerd's socket path must stay under the Unix limit.
  local dir="$run/docker"; mkdir -p "$dir"
  local sock="$dir/d.sock"
  # The loopback registry also mirrors the default registry, so images named
  # as the connector catalogue names them can be served by the tests.
  dockerd --data-root "$dir/data" --exec-root "$dir/x" --pidfile "$dir/pid" -H "unix://$sock" \
    --registry-mirror "http://$registry_addr" --iptables=false --ip6tables=false --bridge=none --storage-driver=vfs \
    --log-level=warn >"$dir/log" 2>&1 &
  wait_for 60 docker -H "unix://$sock" version || fail dockerd "$dir/log"
  local rootfs="$dir/rootfs"
  mkdir -p "$rootfs/bin" "$rootfs/tmp" "$rootfs/etc"
  cp /bin/busybox "$rootfs/bin/busybox"
  "$rootfs/bin/busybox" --install -s "$rootfs/bin" 2>/dev/null || true
  for a in sh cat echo sleep ls env; do ln -sf busybox "$rootfs/bin/$a"; done
  tar -C "$rootfs" -c . | docker -H "unix://$sock" import - veltrane-test/busybox:1 >/dev/null \
    || fail "docker image import" "$dir/log"
  env_line DOCKER_HOST "unix://$sock"
  env_line VELTRANE_TEST_DOCKER_IMAGE veltrane-test/busybox:1
}

start_registry() {
  # Docker treats 127.0.0.0/8 as an insecure registry: plain HTTP, no log-in.
  local dir="$run/registry" port; port=$(free_port)
  mkdir -p "$dir/data"
  cat >"$dir/config.yml" <<CONF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $dir/data
http:
  addr: 127.0.0.1:$port
CONF
  docker-registry serve "$dir/config.yml" >"$dir/log" 2>&1 &
  echo $! >"$dir/pid"
  wait_for 30 /usr/bin/python3 -c "import urllib.request as u; u.urlopen('http://127.0.0.1:$port/v2/')" || fail registry "$dir/log"
  registry_addr="127.0.0.1:$port"
  env_line VELTRANE_TEST_DOCKER_REGISTRY "$registry_addr"
}

stop_all() {
  [ -d "$run" ] || return 0
  if [ -f "$run/docker/pid" ]; then
    local dpid; dpid="$(cat "$run/docker/pid")"
    kill "$dpid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$dpid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -d "$run/pg/data" ] && as_user postgres "$pgbin/pg_ctl" -D "$run/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  for f in mysql/pid ssh/pid xvfb/pid dbus/pid registry/pid; do
    [ -f "$run/$f" ] && kill "$(head -n1 "$run/$f")" 2>/dev/null || true
  done
  # Only the keyring daemons of our own bus: other sessions' keep running.
  local p
  for p in $(pgrep -f gnome-keyring-daemon || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=unix:path=$run/dbus/bus" \
      && kill "$p" 2>/dev/null || true
  done
  grep -o " $run/docker[^ ]*" /proc/mounts 2>/dev/null | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
  rm -rf "$run"
}

case "$cmd" in
  start)
    mkdir -p "$run"; : >"$run/env"
    chmod 755 "$run"
    make_cert
    start_xvfb
    start_dbus_keyring
    start_postgres
    start_mariadb
    start_sshd
    start_registry
    start_docker
    env_line VELTRANE_TEST_SERVICES "$run"
    ;;
  stop) stop_all ;;
  *) echo "usage: test-services.sh start|stop DIR" >&2; exit 2 ;;
esac
