#!/usr/bin/env bash
# Installs what building and testing need, skipping whatever is already present: Debian packages
# (with sudo when not root), then the project's virtual environment .venv and the Python packages
# in it. Stops with a message when a tool is missing or too old.
#
# The environment is made from `python3` on PATH (the base interpreter when that is another
# virtual environment), or from $BREVLA_PYTHON when set; Debian's python3 is installed when there
# is none. Everything Python afterwards goes through .venv/bin/python.
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "scripts/deps.sh: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
# Prints the interpreter a virtual environment would be made from: the given one, or its base.
base_of() {
    "$1" -c 'import os, sys
if sys.prefix != sys.base_prefix:
    print(os.path.join(sys.base_prefix, "bin", "python%d.%d" % sys.version_info[:2]))
else:
    print(os.path.realpath(sys.executable))'
}
# Is version $1 at least version $2 (dotted numbers)?
at_least() { [[ $(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1) == "$2" ]]; }

# --- Debian packages -----------------------------------------------------------------------------
# xrootd-server and nginx are the XRootD and HTTP servers that the tests of remote reading start on
# loopback ports (tests/python/servers.py; S3 is moto's, from PyPI below).
apt_packages=(g++ cmake ninja-build pkg-config liblz4-dev libzstd-dev zlib1g-dev libtbb-dev
              nlohmann-json3-dev libfmt-dev libgtest-dev xrootd-server nginx)
python=${BREVLA_PYTHON:-$(command -v python3 || true)}
if [[ -n $python ]]; then
    python=$(base_of "$python" 2>/dev/null) || die "cannot run ${BREVLA_PYTHON:-python3}"
    # Debian's own interpreters need their venv and headers packages; others must bring their own.
    if dpkg-query -S "$python" >/dev/null 2>&1; then
        version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
        if [[ $(realpath /usr/bin/python3 2>/dev/null) == "$python" ]]; then
            apt_packages+=(python3-venv python3-dev)
        else
            apt_packages+=("python$version-venv" "python$version-dev")
        fi
    fi
else
    apt_packages+=(python3-venv python3-dev)
fi

missing=()
for p in "${apt_packages[@]}"; do
    installed "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
    command -v apt-get >/dev/null || die "missing ${missing[*]}, and there is no apt-get to install them"
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        command -v sudo >/dev/null || die "installing ${missing[*]} needs root or sudo"
        sudo=(sudo)
    fi
    echo "scripts/deps.sh: installing ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[[ -n $python ]] || python=$(base_of /usr/bin/python3)

# --- Versions the build relies on ----------------------------------------------------------------
# The oldest Python supported is the one requires-python in pyproject.toml names.
python_min=$(sed -nE 's/^requires-python = ">=([0-9]+\.[0-9]+)"$/\1/p' pyproject.toml)
"$python" -c "import sys; sys.exit(sys.version_info < tuple(map(int, '$python_min'.split('.'))))" ||
    die "$python is Python $("$python" -V 2>&1 | cut -d' ' -f2); $python_min or newer is needed"
"$python" -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
    die "$python has no headers (Python.h); install its development files"
"$python" -c 'import ensurepip, venv' 2>/dev/null ||
    die "$python cannot make virtual environments (no venv or ensurepip module)"

# CMake compiles with $CXX, else c++, else g++; that compiler needs C++23 with std::expected.
cxx=${CXX:-$(command -v c++ || command -v g++ || true)}
[[ -n $cxx ]] || die "no C++ compiler: install g++ 12 or newer"
if "$cxx" --version 2>/dev/null | grep -qE 'g\+\+|GCC'; then
    gcc_version=$("$cxx" -dumpfullversion -dumpversion)
    at_least "$gcc_version" 12 || die "$cxx is g++ $gcc_version; g++ 12 or newer is needed (std::expected)"
fi
printf '#include <expected>\nstd::expected<int, int> e{1};\n' |
    "$cxx" -std=c++23 -x c++ -fsyntax-only - 2>/dev/null ||
    die "$cxx cannot compile C++23 std::expected; g++ 12 or newer is needed"

# --- The virtual environment ---------------------------------------------------------------------
venv=$PWD/.venv
if ! "$venv/bin/python" -c '' 2>/dev/null; then
    echo "scripts/deps.sh: making $venv from $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
"$venv/bin/python" -c 'import importlib.util as u, sys
sys.exit(any(u.find_spec(m) is None for m in ("numpy", "pytest", "hypothesis", "scikit_build_core",
                                              "mypy", "pdoc", "joblib")))' ||
    "$venv/bin/python" -m pip install -q "numpy>=1.25" pytest hypothesis "scikit-build-core>=0.11" \
        mypy pdoc joblib
# Remote reading through fsspec (the extras xrootd, http and s3 of pyproject.toml; PyPI's xrootd is
# a wheel with its own client libraries) and moto's S3 server for the tests.
"$venv/bin/python" -c 'import importlib.util as u, sys
sys.exit(any(u.find_spec(m) is None for m in ("fsspec", "fsspec_xrootd", "XRootD", "aiohttp", "s3fs",
                                              "boto3", "moto", "flask", "flask_cors")))' ||
    "$venv/bin/python" -m pip install -q "fsspec>=2026.9.0" "fsspec-xrootd>=0.5.5" "xrootd>=6.2.1" \
        "aiohttp>=3.14.5" "s3fs>=2026.9.0" "moto[server]>=5.2.7"

# CMake, as the scripts find it (.venv/bin first): new enough for the project (scikit-build-core
# asks less), else pip's cmake in the environment.
cmake_min=$(sed -nE 's/^cmake_minimum_required\(VERSION ([0-9]+(\.[0-9]+)*).*/\1/p' CMakeLists.txt)
cmake_version=$(PATH="$venv/bin:$PATH" cmake --version 2>/dev/null | sed -nE '1s/^cmake version ([0-9.]+).*/\1/p')
if [[ -z $cmake_version ]] || ! at_least "$cmake_version" "$cmake_min"; then
    echo "scripts/deps.sh: CMake ${cmake_version:-(none)} is older than $cmake_min; installing pip's cmake in .venv"
    "$venv/bin/python" -m pip install -q "cmake>=$cmake_min"
fi
