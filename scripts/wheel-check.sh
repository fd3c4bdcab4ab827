#!/usr/bin/env bash
# Proves the wheels in dist/ (from scripts/wheels.sh) install and work where there is no compiler
# and no library: a fresh Debian 12 minbase root holding python3 and python3-venv alone, where each
# wheel goes into a venv of its own with its dependencies from PyPI (wheels only), then
# scripts/installed-test.sh runs against it. A wheel for another Python than Debian's 3.11 runs on
# pyenv's interpreter of that version, mounted read-only into the root; the shared libraries it
# needs are the ones python3 brings. Needs root; works in build/wheel-check.
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "scripts/wheel-check.sh: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "needs root (debootstrap, chroot, mounts)"
wheels=(dist/brevla-*-manylinux*.whl)
[[ -e ${wheels[0]} ]] || die "no wheels in dist/: run scripts/wheels.sh first"
work=$PWD/build/wheel-check
root=$work/root
mirror=${BREVLA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
pyenv_versions=${PYENV_ROOT:-$HOME/.pyenv}/versions

if ! command -v debootstrap >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# --- The root ------------------------------------------------------------------------------------
# Mounts are made only inside the namespace of the run below, so none can outlive it; refuse to
# delete a root that has one all the same.
if findmnt -rno TARGET | grep -q "^$root\(/\|$\)"; then
    die "something is mounted under $root"
fi
rm -rf "$root"
mkdir -p "$work"
echo "scripts/wheel-check.sh: debootstrap of Debian 12 (minbase, python3, python3-venv) in $root"
debootstrap --variant=minbase --include=python3,python3-venv bookworm "$root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || die "debootstrap failed; see $work/debootstrap.log"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Certificates this machine trusts besides Debian's (a TLS proxy's, where there is one), for pip.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null 2>&1
fi

chroot "$root" dpkg-query -W -f '${Package} ${Version}\n' >"$work/packages.txt"
if grep -E '^(gcc|g\+\+|cpp|clang|llvm|binutils|make|cmake|ninja-build|pkgconf|pkg-config)[-0-9.]* |-dev ' \
        "$work/packages.txt"; then
    die "the root holds a build tool or a -dev package (above)"
fi
for tool in cc c++ gcc g++ clang ld make cmake; do
    if chroot "$root" /bin/sh -c "command -v $tool" >/dev/null; then die "the root has $tool"; fi
done
echo "scripts/wheel-check.sh: $(wc -l <"$work/packages.txt") Debian packages, no compiler (list in $work/packages.txt)"

# What the tests need from the tree, the sample files among them.
mkdir -p "$root/check/brevla" "$root/check/dist"
tar -c --exclude=__pycache__ tests/python tests/data docs/guide.md pyproject.toml \
    scripts/installed-test.sh scripts/installed_smoke.py | tar -x -C "$root/check/brevla"
cp "${wheels[@]}" "$root/check/dist/"

# --- An interpreter per wheel --------------------------------------------------------------------
debian_version=$(chroot "$root" /usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
runs=() mounts=()
for wheel in "${wheels[@]}"; do
    name=$(basename "$wheel")
    [[ $name =~ -cp3([0-9]+)-cp3[0-9]+- ]] || die "$name is not a CPython wheel"
    version=3.${BASH_REMATCH[1]}
    if [[ $version == "$debian_version" ]]; then
        python=/usr/bin/python3
    else
        home=$(find "$pyenv_versions" -maxdepth 1 -name "$version.*" 2>/dev/null | sort -V | tail -n1)
        [[ -n $home && -x $home/bin/python3 ]] || die "no Python $version for $name (neither Debian's nor pyenv's)"
        python=$home/bin/python3
        mounts+=("$home")
    fi
    runs+=("$name" "$version" "$python")
done

# Runs in the root: a venv with the wheel and its extras, the module's libraries, then the tests.
check_one() {
    local name=$1 version=$2 python=$3 venv=/check/venv$2
    echo "=== $name on $python"
    "$python" -m venv "$venv"
    # Wheels only: there is nothing to build anything with, and nothing may need it.
    "$venv/bin/python" -m pip install -q --only-binary :all: \
        "/check/dist/$name[all]" pytest hypothesis
    "$venv/bin/python" -m pip list --format=freeze >"/check/installed-$version.txt"
    echo "installed: $(tr '\n' ' ' <"/check/installed-$version.txt")"
    # Every library the module loads comes from the wheel, or is one manylinux lets the system give.
    local module
    module=$("$venv/bin/python" -c 'import _brevla; print(_brevla.__file__)')
    ldd "$module" | awk -v libs="$(dirname "$module")/brevla.libs/" '
        /not found/ { print "missing: " $0; bad = 1; next }
        $2 == "=>" && index($3, libs) != 1 &&
            $1 !~ /^(libc|libm|libstdc\+\+|libgcc_s|libz|libpthread|libdl|librt)\.so/ {
            print "from the system: " $0; bad = 1 }
        END { exit bad }'
    # Each library the wheel carries brings its license text.
    local site lib stem
    site=$(dirname "$module")
    for lib in "$site"/brevla.libs/lib*; do
        stem=$(basename "$lib")
        stem=${stem%%-*}
        ls "$site"/brevla-*.dist-info/licenses/bundled/"$stem.txt" >/dev/null ||
            { echo "no license text for $lib"; return 1; }
    done
    bash /check/brevla/scripts/installed-test.sh "$venv/bin/python" /check/brevla/tests/data/samples
}

# In a mount and PID namespace of its own: the mounts, and any process a test leaves, end with it.
in_namespace() {
    local root=$1 mount_dir
    shift
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    while [[ $1 != -- ]]; do
        mount_dir=$1
        mkdir -p "$root$mount_dir"
        mount --bind -o ro "$mount_dir" "$root$mount_dir"
        shift
    done
    shift
    while (($#)); do
        chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
            PIP_CERT=/etc/ssl/certs/ca-certificates.crt PIP_DISABLE_PIP_VERSION_CHECK=1 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/bash -c "set -euo pipefail; $(declare -f check_one); check_one \"\$@\"" _ "$1" "$2" "$3"
        shift 3
    done
}
unshare --mount --pid --fork --propagation private -- \
    bash -c "set -euo pipefail; $(declare -f in_namespace check_one); in_namespace \"\$@\"" _ \
    "$root" "${mounts[@]}" -- "${runs[@]}"

echo "scripts/wheel-check.sh: every wheel passed: ${wheels[*]}"
echo "scripts/wheel-check.sh: what the root installed: $work/packages.txt (Debian), $root/check/installed-*.txt (pip)"
