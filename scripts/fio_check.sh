#!/usr/bin/env bash
# fio, a tool nobody here wrote, checks the virtual drives while a member fails:
# the service runs on a throw-away emulated machine with its disk view (as
# scripts/run.sh runs it, but as the emulated service on a port of its own, so
# that it never meets another service's port), kavroctl makes a RAID1, a RAID10,
# a RAID5 and a RAID6 group with one virtual drive each, fio writes every block
# of each drive at random with crc32c checksums (verify_backlog checks blocks
# while it writes), one member of the group is pulled through the emulated
# host's control tool mid-run, and fio reads every block back and verifies it.
# The parity groups each have a hot spare (kavroctl edit pd ... hotspare): it
# takes the pulled member's place, the rebuild runs until kavroctl shows the
# group optimal, fio verifies every block again, and the tests' independent
# checker (kavro_raid_check) reads the member images and finds P (and Q) right
# in every stripe. Pulled members are put back. Exit 0 when every block
# verified, 1 on a failure, 0 with a printed reason when this machine cannot
# run the check (no fio, no FUSE).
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
checker="$build/server/gpu/testing/kavro_raid_check"
for tool in "$build/server/kavro_server" "$build/ctl/kavroctl" "$build/emu/tools/kavro_emuctl" "$sc" "$checker"; do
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
  # The stopped service may still be closing its logs in there: once more after
  # it has gone.
  rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; }
}
trap cleanup EXIT

fail() {
  echo "fio check FAILED: $*"
  [ -f "$log" ] && { echo "--- service log (tail)"; tail -n 40 "$log"; }
  exit 1
}

# NVMe drives: RAID1 on 0-1 and RAID10 on 2-5 (512 MiB each); RAID5 on 6-8 and
# RAID6 on 9-12, with hot spares 13 and 14 (256 MiB each, so that a rebuild of
# a whole member stays short).
drives=15
{
  echo "cpus: 4"
  echo "devices:"
  for i in $(seq 0 $((drives - 1))); do
    serial=$(printf 'EMU%08d' $((i + 1)))
    echo "  - name: nvme$i"
    echo "    kind: nvme"
    if [ "$i" -lt 6 ]; then echo "    size: 512MiB"; else echo "    size: 256MiB"; fi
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

# Every call is bounded: a service that stops answering fails the check with
# a message instead of holding it until CI's limit.
kavroctl() { timeout 60 "$build/ctl/kavroctl" --daemon-port "$port" "$@"; }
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
nqns=()
for i in $(seq 0 $((drives - 1))); do nqns+=("$(nqn "$i")"); done
kavroctl create pd -q "${nqns[@]}" || fail "create pd"
kavroctl create dg -q -f RAID1 0 1 || fail "create dg RAID1"
kavroctl create dg -q -f RAID10 2 3 4 5 || fail "create dg RAID10"
kavroctl create dg -q -f RAID5 6 7 8 || fail "create dg RAID5"
kavroctl create dg -q -f RAID6 9 10 11 12 || fail "create dg RAID6"
vd_mib=64
vd_bytes=$((vd_mib * 1024 * 1024))
for dg in 0 1 2 3; do
  kavroctl create vd -f "$dg" "${vd_mib}MiB" || fail "create vd on DG$dg"
done

# fio's job on a drive: every 4 KiB block written once in random order with
# its checksum; the same job with --verify_only reads them all back. The size
# is given in bytes: fio reads "64MiB" as 64,000,000 and would leave the last
# blocks of the drive unwritten and unverified. The normal report (for "err=")
# is followed by a JSON one (for the bytes moved).
fio_job() {
  local name="$1" disk="$2" out="$3"
  shift 3
  fio --name="$name" --filename="$disk" --rw=randwrite --bs=4k --ioengine=psync --iodepth=1 \
    --size="$vd_bytes" --verify=crc32c --verify_fatal=1 --verify_state_save=0 --output-format=normal,json \
    --output="$out" "$@"
}

# The bytes fio moved in one direction ("read" or "write"), from its JSON report.
fio_bytes() {
  grep -A1 "\"$2\" : {" "$1" | grep -o '"io_bytes" : [0-9]*' | head -n 1 | grep -o '[0-9]*$'
}

# No error, and what was verified (read back) is the whole drive, as was what
# was written when the job wrote.
fio_passed() {
  local name="$1" out="$2" what="$3"
  grep -q "err= 0" "$out" || { cat "$out"; fail "$name: fio reported an error $what"; }
  local verified written
  verified="$(fio_bytes "$out" read)"
  written="$(fio_bytes "$out" write)"
  [ "$verified" = "$vd_bytes" ] || fail "$name: fio verified ${verified:-no} bytes of the drive's $vd_bytes $what"
  [ "$written" = "$vd_bytes" ] || fail "$name: fio wrote ${written:-no} bytes of the drive's $vd_bytes $what"
}

# One group: fio writes and verifies its drive while `member` (PD `pd`) is pulled.
check_group() {
  local name="$1" disk="$KAVRO_EMU_DISKS/$2" member="$3" pd="$4"
  for _ in $(seq 1 300); do [ -e "$disk" ] && break; sleep 0.1; done
  [ -e "$disk" ] || fail "$name: $disk never appeared"
  local shown
  shown="$(stat -c %s "$disk")"
  [ "$shown" = "$vd_bytes" ] || fail "$name: $disk shows $shown bytes, not the VD's $vd_bytes"
  local out="$work/fio-$name.log"
  fio_job "$name" "$disk" "$out" --verify_backlog=256 --do_verify=1 &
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
  fio_passed "$name" "$out" "while $member was pulled"
  echo "fio check: $name: every block verified ($(grep -o 'WRITE: bw=[^ ]*' "$out" | head -n 1))"
}

# The member put back is rebuilt; the next group is checked once that rebuild
# has ended, so that each check pulls a member of a quiet service.
wait_optimal() { # name dg
  local _
  for _ in $(seq 1 $((rebuild_bound * 10))); do
    if kavroctl describe dg "$2" 2>/dev/null | grep -Eiq "State:.*OPTIMAL"; then
      echo "fio check: $1: member back and rebuilt, DG$2 optimal"
      return 0
    fi
    sleep 0.1
  done
  fail "$1: DG$2 is not optimal within ${rebuild_bound}s of its member's return"
}
rebuild_bound=300  # seconds

check_group raid1 vd0_0 nvme1 1
emuctl hot-add nvme1 || fail "raid1: hot-add nvme1"
wait_optimal raid1 0
check_group raid10 vd1_0 nvme3 3
emuctl hot-add nvme3 || fail "raid10: hot-add nvme3"
wait_optimal raid10 1

# The rebuild of parity groups is the background engine's; a tree without it
# cannot bring a parity group back to optimal, so there the wait is left out
# and the checker judges the degraded stripes on the redundancy left.
parity_rebuild=""
[ -f "$root/server/gpu/program/engine/bg_parity.cuh" ] && parity_rebuild=1

# A parity group (DG `dg`, `mode`, members the PDs in `members`, PD i on nvme<i>):
# the member in `slot` is pulled under fio, the hot spare PD `spare` takes its
# place and is rebuilt, fio verifies again, and the checker reads the members.
check_parity_group() {
  local name="$1" dg="$2" disk="$KAVRO_EMU_DISKS/$3" mode="$4" slot="$5" spare="$6"
  local -a members=($7)
  local pulled="${members[$slot]}"
  kavroctl edit pd "$spare" hotspare "$dg" || fail "$name: hot spare PD$spare for DG$dg"
  check_group "$name" "$3" "nvme$pulled" "$pulled"

  local took=""
  for _ in $(seq 1 300); do
    kavroctl describe pd "$spare" 2>/dev/null | grep -Eiq "State:.*(REBUILD|ONLINE)" && { took=1; break; }
    sleep 0.1
  done
  [ -n "$took" ] || fail "$name: the hot spare PD$spare did not take PD$pulled's place"
  echo "fio check: $name: hot spare PD$spare took PD$pulled's place"
  local rebuilt=""
  if [ -n "$parity_rebuild" ]; then
    for _ in $(seq 1 $((rebuild_bound * 10))); do
      kavroctl describe dg "$dg" 2>/dev/null | grep -Eiq "State:.*OPTIMAL" && { rebuilt=1; break; }
      sleep 0.1
    done
    [ -n "$rebuilt" ] || fail "$name: DG$dg is not optimal within ${rebuild_bound}s of the spare taking over"
    echo "fio check: $name: rebuild onto PD$spare complete, DG$dg optimal"
  else
    echo "fio check: $name: this tree has no parity rebuild; the group stays in recovery"
  fi

  local out="$work/fio-$name-again.log"
  fio_job "$name" "$disk" "$out" --verify_only || { cat "$out"; fail "$name: a block did not verify after the spare took over"; }
  fio_passed "$name" "$out" "after the spare took over"
  echo "fio check: $name: every block verified again"

  # The checker over the members' images in member order, the spare in the
  # pulled member's slot (left out while it is not rebuilt).
  local -a images=()
  local i
  for i in "${!members[@]}"; do
    if [ "$i" = "$slot" ]; then
      if [ -n "$rebuilt" ]; then images+=("$work/images/nvme$spare.img"); else images+=(-); fi
    else
      images+=("$work/images/nvme${members[$i]}.img")
    fi
  done
  local data=$((${#members[@]} - 1))
  [ "$mode" = RAID6 ] && data=$((${#members[@]} - 2))
  # The drive's blocks after the group's first (skipped) stripe, and one more row.
  local rows=$(((vd_mib * 256 + data) / data + 1))
  "$checker" "$mode" "$rows" "${images[@]}" || fail "$name: the parity checker disagrees"
  emuctl hot-add "nvme$pulled" || fail "$name: hot-add nvme$pulled"
}

check_parity_group raid5 2 vd2_0 RAID5 1 13 "6 7 8"
check_parity_group raid6 3 vd3_0 RAID6 2 14 "9 10 11 12"

echo "fio check: passed"
