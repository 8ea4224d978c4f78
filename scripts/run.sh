#!/usr/bin/env bash
# Sets up, builds and runs kavro_server in console mode on the emulated host.
# The install root is $ProgramFiles/Stellamarch (ProgramFiles defaults to
# ~/.kavro/ProgramFiles); extra arguments go to kavro_server (for example -p 50057
# is not combined with debug: pass nothing for the defaults). Stop it with Ctrl-C.
# The build stages what an installer ships (build/install_image); the first use
# of the install root puts it in place (bin/kavro_server, l10n/en-us.json, the
# LED configuration), so kavroctl finds them too. To run it as a service
# instead, see the README (kavro_server install, emu_sc start/stop).
# The emulated host's disk view is on: every disk, virtual drives included, is a
# file under $KAVRO_EMU_DISKS (default $ProgramFiles/Stellamarch/emu/disks).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
BUILD_DIR="$build" "$root/scripts/build.sh"
export ProgramFiles="${ProgramFiles:-$HOME/.kavro/ProgramFiles}"
mkdir -p "$ProgramFiles"
export KAVRO_EMU_DISKS="${KAVRO_EMU_DISKS:-$ProgramFiles/Stellamarch/emu/disks}"
echo "run: disks appear as files in $KAVRO_EMU_DISKS (virtual drives as vd<DG>_<VD>, e.g. vd0_1)"
echo "run: emulated host control: $build/emu/tools/kavro_emuctl help"
exec "$build/server/kavro_server" debug "$@"
