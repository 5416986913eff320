#!/usr/bin/env bash
# The one list of Debian packages the project needs to build, test and run.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev libgmock-dev
  libcrypt-dev
  python3
  wodim genisoimage xorriso growisofs dvd+rw-tools cdrdao
  mpg123 vorbis-tools sox lame flac
  bsd-mailx
  netcat-openbsd procps
  clang
  chromium chromium-driver python3-selenium
  wrk lighttpd
  systemd
  python3-tqdm
  python3-jsonschema python3-prometheus-client
  logrotate
  lintian
  libssl-dev openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# sudo only when not root, and only when it is there (a fresh Debian
# installed with a root password has none).
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: missing packages: ${missing[*]}; run this as root or install sudo" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y "${missing[@]}"
