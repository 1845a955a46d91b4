# Sourced by services.sh. Two OpenSSH servers on loopback for the SSH route
# tests, each with its own config, host key and log in $CV_SERVICES_DIR/sshd
# and a free port; a route through both is a hop over the first and then the
# second. Both let the test user in with its password or the client keys made
# here. Exports what the tests read:
#   CV_SSHD1_PORT, CV_SSHD2_PORT   the two servers on 127.0.0.1
#   CV_SSHD1_HOST_KEY, CV_SSHD2_HOST_KEY  their public host keys (.pub files)
#   CV_SSHD1_CONFIG                the first server's config, for a test that
#                                  starts a private copy of it (CV_SSHD_BIN)
#   CV_SSH_USER, CV_SSH_PASSWORD   the test user and its password
#   CV_SSH_KEY                     an authorised Ed25519 key without passphrase
#   CV_SSH_KEY_ENCRYPTED           an authorised RSA key with CV_SSH_KEY_PASSPHRASE
cv_sshd_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

cv_sshd_start() {
  local sshd=/usr/sbin/sshd
  need_programs sshd "$sshd" ssh-keygen chpasswd useradd python3 || return 1
  local user="${CV_SSH_USER:-cvtest}"
  local password="${CV_SSH_PASSWORD:-cv-ssh-test-password}"
  local passphrase="${CV_SSH_KEY_PASSPHRASE:-cv-ssh-test-passphrase}"
  local dir="$CV_SERVICES_DIR/sshd"
  mkdir -p "$dir"
  chmod 755 "$dir"

  if ! id "$user" >/dev/null 2>&1; then
    as_root useradd --system --create-home --shell /bin/sh "$user" || return 1
  fi
  echo "$user:$password" | as_root chpasswd || return 1
  # sshd's privilege separation needs this folder.
  as_root mkdir -p /run/sshd && as_root chmod 755 /run/sshd

  ssh-keygen -q -t ed25519 -N '' -C cv-test-key -f "$dir/client_ed25519" || return 1
  ssh-keygen -q -t rsa -b 3072 -N "$passphrase" -C cv-test-encrypted -f "$dir/client_rsa_encrypted" || return 1
  cat "$dir/client_ed25519.pub" "$dir/client_rsa_encrypted.pub" >"$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys"

  local n port config
  for n in 1 2; do
    port="$(cv_sshd_free_port)" || return 1
    ssh-keygen -q -t ed25519 -N '' -f "$dir/host$n""_ed25519" || return 1
    config="$dir/sshd$n.conf"
    cat >"$config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host${n}_ed25519
PidFile $dir/sshd$n.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
AllowUsers $user
AllowTcpForwarding yes
MaxStartups 100:30:200
MaxSessions 100
LogLevel VERBOSE
CONF
    as_root "$sshd" -f "$config" -E "$dir/sshd$n.log" || {
      echo "services: sshd $n failed to start: $(tail -n 5 "$dir/sshd$n.log" 2>/dev/null)" >&2
      return 1
    }
    printf 'kill "$(cat %q)" 2>/dev/null || true\n' "$dir/sshd$n.pid" >"$CV_SERVICES_DIR/sshd$n.stop"
    local ready=0
    for _ in $(seq 1 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        ready=1
        break
      fi
      sleep 0.05
    done
    if [ "$ready" -ne 1 ]; then
      echo "services: sshd $n did not listen on port $port" >&2
      return 1
    fi
    export "CV_SSHD${n}_PORT=$port" "CV_SSHD${n}_HOST_KEY=$dir/host${n}_ed25519.pub"
  done

  export CV_SSHD1_CONFIG="$dir/sshd1.conf"
  export CV_SSHD_BIN="$sshd"
  export CV_SSH_USER="$user" CV_SSH_PASSWORD="$password" CV_SSH_KEY_PASSPHRASE="$passphrase"
  export CV_SSH_KEY="$dir/client_ed25519" CV_SSH_KEY_ENCRYPTED="$dir/client_rsa_encrypted"
  echo "services: sshd on 127.0.0.1:$CV_SSHD1_PORT and 127.0.0.1:$CV_SSHD2_PORT (user $user)"
}
cv_sshd_start
