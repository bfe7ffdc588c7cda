#!/usr/bin/env bash
# Installs the Debian packages melkora needs to build and test, when missing;
# with arguments, those packages instead (tools/setup-platform-deps.sh).
set -euo pipefail
packages=(build-essential cmake pkg-config libasound2-dev libflac-dev libsndfile1-dev libgtest-dev libbenchmark-dev clang
          libclang-rt-14-dev python3 python3-dev pybind11-dev python3-numpy python3-distributed ffmpeg
          python3-mpmath libllvmlibc-22-dev
          libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
          gstreamer1.0-plugins-base-apps)
[ $# -eq 0 ] || packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
