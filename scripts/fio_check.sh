#!/usr/bin/env bash
# fio, a tool nobody here wrote, checks the virtual drives while a member fails:
# the service runs on a throw-away emulated machine with its disk view (as
# scripts/run.sh runs it, but as the emulated service on a port of its own, so
# that it never meets another service's port), kavroctl makes a RAID1 and a RAID10
# group with one virtual drive each, fio writes every block of each drive at
# random with crc32c checksums (verify_backlog checks blocks while it writes),
# one member of the group is pulled through the emulated host's control tool
# mid-run, and fio reads every block back and verifies it. The member is put
# back at the end. Exit 0 when every block verified, 1 on a failure, 0 with a
# printed reason when this machine cannot run the check (no fio, no FUSE).
#
# Uses the build in build/ (BUILD_DIR overrides); it does not build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

skip() {
  echo "fio check skipped: $*"
  exit 0
}
command -v fio >/dev/null 2>&1 || skip "fio is not installed (scripts/setup.sh installs it)"
[ -c /dev/fuse ] || skip "/dev/fuse is missing, so the disk view cannot be mounted"
sc="$build/emu/win32/emu_sc"
for tool in "$build/server/kavro_server" "$build/ctl/kavroctl" "$build/emu/tools/kavro_emuctl" "$sc"; do
  [ -x "$tool" ] || { echo "fio check: $tool is not built"; exit 1; }
done

work="$(mktemp -d /tmp/kavro_fio.XXXXXX)"
export ProgramFiles="$work/ProgramFiles"
export KAVRO_EMU_HOST="$work/host.yaml"
export KAVRO_EMU_DISKS="$work/disks"
socket="$ProgramFiles/Stellamarch/emu/control.sock"
log="$ProgramFiles/Stellamarch/logs/kavro_server.log"
port=""
installed=""

cleanup() {
  if [ -n "$installed" ]; then
    "$sc" stop KavroServer >/dev/null 2>&1 || true
    "$sc" delete KavroServer >/dev/null 2>&1 || true
  fi
  umount -l "$KAVRO_EMU_DISKS" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "fio check FAILED: $*"
  [ -f "$log" ] && { echo "--- service log (tail)"; tail -n 40 "$log"; }
  exit 1
}

# Six NVMe drives of 512 MiB: RAID1 on the first two, RAID10 on the next four.
{
  echo "cpus: 4"
  echo "devices:"
  for i in 0 1 2 3 4 5; do
    serial=$(printf 'EMU%08d' $((i + 1)))
    echo "  - name: nvme$i"
    echo "    kind: nvme"
    echo "    size: 512MiB"
    echo "    image: images/nvme$i.img"
    echo "    model: Kavro Emulated NVMe"
    echo "    serial: $serial"
    echo "    firmware: \"1.0\""
    echo "    nqn: nqn.2024-01.org.kavro.emu:nvme:$serial"
    printf '    pci: "0000:%02x:00.0"\n' $((0x10 + i))
    printf '    port: "0000:00:%02x.0"\n' $((i + 1))
    echo "    slot: $((i + 1))"
  done
} > "$KAVRO_EMU_HOST"

kavroctl() { "$build/ctl/kavroctl" --daemon-port "$port" "$@"; }
emuctl() { "$build/emu/tools/kavro_emuctl" --socket "$socket" "$@"; }

# A port nobody listens on: a start that finds it taken fails, and another
# port is tried.
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  "$sc" delete KavroServer >/dev/null 2>&1 || true
  "$sc" create KavroServer "\"$build/server/kavro_server\" -p $port" >/dev/null || fail "emu_sc create"
  installed=1
  "$sc" start KavroServer >/dev/null 2>&1 && break
  port=""
done
[ -n "$port" ] || fail "the service did not start"
if grep -q "running without the disk view" "$log" 2>/dev/null; then
  skip "$(grep -o 'running without the disk view.*' "$log" | head -n 1)"
fi
echo "fio check: service on port $port, disks in $KAVRO_EMU_DISKS"

nqn() { printf 'nqn.2024-01.org.kavro.emu:nvme:EMU%08d' $(($1 + 1)); }
kavroctl create pd -q $(nqn 0) $(nqn 1) $(nqn 2) $(nqn 3) $(nqn 4) $(nqn 5) || fail "create pd"
kavroctl create dg -q -f RAID1 0 1 || fail "create dg RAID1"
kavroctl create dg -q -f RAID10 2 3 4 5 || fail "create dg RAID10"
kavroctl create vd -f 0 64MiB || fail "create vd on DG0"
kavroctl create vd -f 1 64MiB || fail "create vd on DG1"

# One group: fio writes and verifies its drive while `member` (PD `pd`) is pulled.
check_group() {
  local name="$1" disk="$KAVRO_EMU_DISKS/$2" member="$3" pd="$4"
  for _ in $(seq 1 300); do [ -e "$disk" ] && break; sleep 0.1; done
  [ -e "$disk" ] || fail "$name: $disk never appeared"
  local out="$work/fio-$name.log"
  fio --name="$name" --filename="$disk" --rw=randwrite --bs=4k --ioengine=psync --iodepth=1 \
    --size=64MiB --verify=crc32c --verify_backlog=256 --do_verify=1 --verify_fatal=1 --verify_state_save=0 \
    --output="$out" &
  local fio_pid=$!
  sleep 1
  emuctl hot-remove "$member" || fail "$name: hot-remove $member"
  echo "fio check: $name: $member pulled mid-run"
  local seen=""
  for _ in $(seq 1 100); do
    kavroctl describe pd "$pd" 2>/dev/null | grep -q MISSING && { seen=1; break; }
    sleep 0.1
  done
  [ -n "$seen" ] || fail "$name: the service does not show PD$pd missing"
  if ! wait "$fio_pid"; then
    cat "$out"
    fail "$name: fio found a block that did not verify"
  fi
  grep -q "err= 0" "$out" || { cat "$out"; fail "$name: fio reported an error"; }
  echo "fio check: $name: every block verified ($(grep -o 'WRITE: bw=[^ ]*' "$out" | head -n 1))"
  emuctl hot-add "$member" || fail "$name: hot-add $member"
}

check_group raid1 vd0_0 nvme1 1
check_group raid10 vd1_0 nvme3 3

# TODO(parity engine): RAID5 and RAID6 groups, same check, then a hot spare
# takes the pulled member's place, the rebuild completes, fio verifies again
# and the parity checker agrees. Off until the parity engine and the rebuild
# land; set KAVRO_FIO_PARITY=1 to try it then.
if [ "${KAVRO_FIO_PARITY:-0}" = 1 ]; then
  fail "the RAID5/RAID6 and hot-spare rebuild steps are not written yet"
fi

echo "fio check: passed"
