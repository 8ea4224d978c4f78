#!/usr/bin/env bash
# Runs the README's first-steps recipe exactly as written, line by line in one
# shell, on a fresh install root of its own: the lines between the README's
# "recipe: begin" and "recipe: end" marks, with only the two settings a reader
# chooses (the install root and the port) replaced by a throw-away folder and a
# port nobody listens on. Fails (exit 1) when any line fails; exit 77 (skipped)
# where fio or /dev/fuse is missing. Uses the build in build/ (BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

command -v fio >/dev/null 2>&1 || { echo "README recipes skipped: fio is not installed"; exit 77; }
[ -c /dev/fuse ] || { echo "README recipes skipped: /dev/fuse is missing"; exit 77; }

recipe="$(awk '/<!-- recipe: end -->/ {on = 0} on && /^    / {print substr($0, 5)} /<!-- recipe: begin -->/ {on = 1}' \
  "$root/README.md")"
[ -n "$recipe" ] || { echo "README recipes: no recipe found between the marks"; exit 1; }
grep -q '^export ProgramFiles=' <<<"$recipe" || { echo "README recipes: no ProgramFiles line"; exit 1; }
grep -q '^port=' <<<"$recipe" || { echo "README recipes: no port line"; exit 1; }

work="$(mktemp -d /tmp/kavro_readme.XXXXXX)"
program_files="$work/ProgramFiles"
port=$((20000 + RANDOM % 40000))
cleanup() {
  ProgramFiles="$program_files" "$build/emu/win32/emu_sc" stop KavroServer >/dev/null 2>&1 || true
  ProgramFiles="$program_files" "$build/emu/win32/emu_sc" delete KavroServer >/dev/null 2>&1 || true
  umount -l "$program_files/Stellamarch/emu/disks" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; }
}
trap cleanup EXIT

script="$work/recipe.sh"
{
  echo "set -euo pipefail -x"
  sed -e "s|^export ProgramFiles=.*|export ProgramFiles=$program_files|" -e "s|^port=.*|port=$port|" <<<"$recipe"
} >"$script"
# The recipe's build/ paths are the repository's; a build elsewhere is linked there.
cd "$work"
mkdir repo
ln -s "$build" repo/build
cd repo
if ! PWD="$work/repo" bash "$script"; then
  log="$program_files/Stellamarch/logs/kavro_server.log"
  [ -f "$log" ] && { echo "--- service log (tail)"; tail -n 40 "$log"; }
  echo "README recipes FAILED"
  exit 1
fi
echo "README recipes: every line ran"
