#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# it installs only what is missing.
set -euo pipefail

PACKAGES=(
  cmake g++ make ninja-build pkg-config git
  protobuf-compiler libprotobuf-dev libgrpc++-dev protobuf-compiler-grpc
  libsqlite3-dev zlib1g-dev libyaml-cpp-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libssl-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libisal-dev
  mingw-w64
  fuse3 libfuse3-dev fio
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
