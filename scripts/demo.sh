#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the foreground in
# simulation mode: two virtual drives, the web site, everything below
# scratch/ of the repository. PORT=... chooses the port (default 12411),
# TLSPORT=... the TLS port (default the next one); they take effect at every
# run. Run as root or as a user with sudo: sudo is used
# only when not root, to install the programs that the server's checks
# require to be able to run as root.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "demo.sh: run this as root or install sudo" >&2
    exit 1
  fi
}

bash scripts/install-deps.sh
cmake -S . -B build/demo -DPYRELLE_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" >/dev/null

port="${PORT:-12411}"
tlsport="${TLSPORT:-$((port + 1))}"
s="$top/scratch"
helpers="$top/build/demo/helpers"
mkdir -p "$s/etc" "$s/home" "$s/log" "$s/spool" "$s/export" "$s/sim" "$s/bin" "$s/mail" "$s/sample/docs"
chmod 700 "$s/spool" "$s/log"

# The server runs as the invoking user. Unless that is root, its checks want
# the recorders, the verify tool, the root helpers and its mkisofs copy
# set-user-id root and executable by its group (the simulation dummies give
# that identity up at once).
mkisofs="$(command -v mkisofs || command -v genisoimage)"
install_root_tool() {  # source name
  as_root install -o 0 -g "$(id -g)" -m 4750 "$1" "$s/bin/$2"
}
for dummy in cdrecord-dummy cdrdao-dummy Pyrecheck-dummy; do
  install_root_tool "$helpers/pyrelle-sim" "$dummy"
done
install_root_tool "$helpers/Pyrelift" Pyrelift
install_root_tool "$helpers/setScheduler" setScheduler
install_root_tool "$mkisofs" mkisofs

# newAccount mails the new password through the mail program on the
# server's PATH; this one keeps each message in scratch/mail/<address>.
cat > "$s/bin/mail" <<MAIL
#!/bin/sh
# Stands in for mail(1) in the demo: mail -s SUBJECT -- ADDRESS, text on stdin.
subject=""
while [ \$# -gt 0 ]; do
  case "\$1" in
    -s) subject="\$2"; shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) break ;;
  esac
done
[ \$# -ge 1 ] || exit 1
box="$s/mail/\$(printf '%s' "\$1" | tr -c 'A-Za-z0-9@._+-' '_')"
# Whole messages, appended with one write, so two mails at once never interleave.
tmp=\$(mktemp "\$box.XXXXXX") || exit 1
{ printf 'Subject: %s\n\n' "\$subject"; cat; } > "\$tmp" && cat "\$tmp" >> "\$box"
rc=\$?
rm -f "\$tmp"
exit \$rc
MAIL
chmod 755 "$s/bin/mail"

# A sample tree to burn.
[ -f "$s/sample/README.txt" ] || echo "Written by the Pyrelle demo." > "$s/sample/README.txt"
[ -f "$s/sample/docs/protocol.md" ] || cp docs/protocol.md "$s/sample/docs/protocol.md"

http="$top/http"
[ -d "$http" ] || http="$s/http"
# The lines the demo owns are written again at every run (so that a changed
# PORT takes effect); other lines, such as those the web editor saved, stay.
managed="$(cat <<CONF
portNo=$port
homeDir=$s/home
logDir=$s/log
spoolDir=$s/spool
exportDir=$s/export
httpDir=$http
simulation=on
ejectOnReservation=off
mkisofsPath=$mkisofs
mkisofsInternalPath=$s/bin/mkisofs
cdrecordSimulationPath=$s/bin/cdrecord-dummy
cdrdaoSimulationPath=$s/bin/cdrdao-dummy
growisofsSimulationPath=$helpers/growisofs-dummy
dvd+rw-formatSimulationPath=$helpers/dvd+rw-format-dummy
dvd+rw-mediainfoSimulationPath=$helpers/dvd+rw-mediainfo-dummy
verifySimulationPath=$s/bin/Pyrecheck-dummy
verifyPath=$helpers/Pyrecheck
imageSumPath=$helpers/Pyresum
rootGatePath=$s/bin/Pyrelift
setSchedulerPath=$s/bin/setScheduler
CONF
)"
config="$s/etc/config"
kept=""
if [ -s "$config" ]; then
  keys="$(printf '%s\n' "$managed" | cut -d= -f1 | tr 'A-Z' 'a-z' | tr '\n' ' ')"
  # A line's key ends at the first blank, tab or "="; keys ignore case.
  kept="$(awk -v keys=" $keys" '
    /^#/ { print; next }
    { k = $0; sub(/^[ \t]+/, "", k); sub(/[ \t=].*/, "", k)
      if (index(keys, " " tolower(k) " ") == 0) print }' "$config")"
else
  kept="logLevel=3"
fi
printf '%s\n%s\n' "$kept" "$managed" > "$config.new"
mv "$config.new" "$config"
if [ ! -f "$s/etc/config-root" ]; then
  printf 'user=%s\ngroup=%s\n' "$(id -un)" "$(id -gn)" > "$s/etc/config-root"
fi
# TLS on the second port with a self-signed certificate made once; clients
# pin its fingerprint. The TLS lines of the root file are the demo's.
if [ ! -s "$s/etc/tls.pem" ] || [ ! -s "$s/etc/tls.key" ]; then
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=localhost" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$s/etc/tls.key" -out "$s/etc/tls.pem" 2>/dev/null)
fi
fingerprint="$(openssl x509 -noout -fingerprint -sha256 -in "$s/etc/tls.pem" | cut -d= -f2)"
{ grep -iv '^[[:space:]]*tls' "$s/etc/config-root" || true
  printf 'tlsPortNo=%s\ntlsCertificateFile=%s\ntlsKeyFile=%s\n' "$tlsport" "$s/etc/tls.pem" "$s/etc/tls.key"
} > "$s/etc/config-root.new"
mv "$s/etc/config-root.new" "$s/etc/config-root"
[ -f "$s/etc/accounts" ] || { : > "$s/etc/accounts"; chmod 600 "$s/etc/accounts"; }

export PyrelleConfig="$config" pidFile="$s/Pyrelle.pid" PYRELLE_SIM_DIR="$s/sim"
"$helpers/pyrelle-sim" init >/dev/null

PATH="$s/bin:$PATH" build/demo/src/daemon/Pyrelle --fg --stdout &
server=$!
trap 'kill "$server" 2>/dev/null || true' INT TERM
# The port is bound before the configuration is checked; a web request is
# answered only once the server accepts connections.
for _ in $(seq 300); do
  if ! kill -0 "$server" 2>/dev/null; then wait "$server"; exit 1; fi
  if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
    printf 'GET / HTTP/1.0\r\n\r\n' >&3
    read -r -t 30 _ <&3 || true
    exec 3<&-
    break
  fi 2>/dev/null
  sleep 0.1
done

# The demo's own burns: the sample tree as a first session left open on a
# CD-R in drive 0, its docs as a second session (mkisofs reads the first
# from the virtual disc's image file), then isoinfo reads both sessions.
sim() { PYRELLE_SIM_DIR="$s/sim" "$helpers/pyrelle-sim" "$@"; }
sim insert 0 CD-R >/dev/null
if client/bin/pyrelle burn --port "$port" --multi "$s/sample" >/dev/null &&
   sim close 0 >/dev/null &&
   client/bin/pyrelle burn --port "$port" "$s/sample/docs" >/dev/null; then
  image="$(sim image 0)"
  for start in $(sim status 0 | awk '$1 == "track" && !seen[$4]++ { print $6 }'); do
    echo "Session at block $start of the CD-R in drive 0, as isoinfo reads it:"
    isoinfo -R -f -i "$image" -T "$start" | sed 's/^/  /'
  done
else
  echo "demo.sh: the two-session burn of the sample tree failed; see the log above" >&2
fi

cat <<EOF

Pyrelle runs in simulation mode on port $port; Ctrl-C ends it.
  Status page:    http://127.0.0.1:$port/
  Editor:         http://127.0.0.1:$port/config/ (password in scratch/etc/password: $(cat "$s/etc/password" 2>/dev/null))
  Native client:  nc 127.0.0.1 $port (the greeting comes after 10 seconds of silence)
  New accounts:   newAccount NAME ADDRESS mails the password to scratch/mail/ADDRESS
  TLS:            port $tlsport, both protocols; certificate scratch/etc/tls.pem,
                  SHA-256 fingerprint $fingerprint
                  client/bin/pyrelle drives --server 127.0.0.1:$tlsport --fingerprint $fingerprint
Burn the sample tree scratch/sample to a blank CD-R in virtual drive 0:
  PYRELLE_SIM_DIR=scratch/sim build/demo/helpers/pyrelle-sim insert 0 CD-R && client/bin/pyrelle burn --port $port scratch/sample

EOF
wait "$server"
