#!/usr/bin/env bash
# Installs what building and testing need, skipping whatever is already present.
set -euo pipefail

apt_packages=(pkg-config liblz4-dev libzstd-dev zlib1g-dev libtbb-dev nlohmann-json3-dev libfmt-dev
              libgtest-dev)
missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v cmake >/dev/null || missing+=(cmake)
for p in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

python3 -c "import numpy, pytest, scikit_build_core" 2>/dev/null ||
    python3 -m pip install -q numpy pytest scikit-build-core
