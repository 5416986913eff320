#!/usr/bin/env bash
# Installs, builds and starts the server in simulation mode, with virtual
# drives, everything below scratch/ in the repository, on port 12411.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/install-deps.sh
cmake -S . -B build/demo >/dev/null
cmake --build build/demo -j "$(nproc)"

port="${PORT:-12411}"
s="$top/scratch"
mkdir -p "$s/etc" "$s/home" "$s/log" "$s/spool" "$s/export" "$s/sim" "$s/bin"
chmod 700 "$s/spool"
helpers="$top/build/demo/helpers"
# The server runs mkisofs from a copy of its own, compared with the system's.
mkisofs="$(command -v mkisofs || command -v genisoimage)"
cp "$mkisofs" "$s/bin/mkisofs"
if [ ! -f "$s/etc/config" ]; then
  cat > "$s/etc/config" <<CONF
portNo=$port
homeDir=$s/home
logDir=$s/log
spoolDir=$s/spool
exportDir=$s/export
simulation=on
logLevel=3
mkisofsPath=$mkisofs
mkisofsInternalPath=$s/bin/mkisofs
cdrecordSimulationPath=$helpers/cdrecord-dummy
cdrdaoSimulationPath=$helpers/cdrdao-dummy
growisofsSimulationPath=$helpers/growisofs-dummy
dvd+rw-formatSimulationPath=$helpers/dvd+rw-format-dummy
verifySimulationPath=$helpers/Pyrecheck-dummy
rootGatePath=$helpers/Pyrelift
setSchedulerPath=$helpers/setScheduler
CONF
fi
if [ ! -f "$s/etc/config-root" ]; then
  printf 'user=%s\ngroup=%s\n' "$(id -un)" "$(id -gn)" > "$s/etc/config-root"
fi
[ -f "$s/etc/accounts" ] || { : > "$s/etc/accounts"; chmod 600 "$s/etc/accounts"; }

export PyrelleConfig="$s/etc/config" pidFile="$s/Pyrelle.pid" PYRELLE_SIM_DIR="$s/sim"
if [ -x "$helpers/pyrelle-sim" ]; then "$helpers/pyrelle-sim" init >/dev/null || true; fi
echo "Pyrelle listens on port $port; configuration in $s/etc; Ctrl-C ends it."
exec build/demo/src/server/Pyrelle --fg --stdout
