#!/usr/bin/env bash
# The Debian package, built by scripts/package.sh and checked as a fleet would meet it.
#   check_deb.sh build WORK     builds it into WORK/build; checks its control fields and
#                               dependencies, its contents, lintian, the manual pages against
#                               --help, and its unit with systemd-analyze
#   check_deb.sh install WORK   installs, runs, removes, reinstalls and purges it in a throwaway
#                               Debian 12 root (debootstrap, cached in WORK/root-cache)
#   check_deb.sh service WORK   the same with systemd booted in the root (systemd-nspawn): the
#                               service as systemd starts, sandboxes and stops it
# Exits 77 (skipped), saying why, when a tool or the machine does not allow a step.
set -euo pipefail
mode=$1
work=$(realpath -m "$2")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$work"

skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
ok() { echo "ok: $*"; }

version=$(sed -n 's/^project(zudaZezede VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || fail "no version in the project() of CMakeLists.txt"
arch=$(dpkg --print-architecture)
deb=$work/build/zudazezede_${version}_${arch}.deb

# The package on this machine that holds a library, by its soname.
package_of_library() {
    local path owner
    path=$(ldconfig -p | awk -v l="$1" '$1 == l && /x86-64/ {print $NF; exit}')
    [ -n "$path" ] || path=$(ldconfig -p | awk -v l="$1" '$1 == l {print $NF; exit}')
    [ -n "$path" ] || fail "$1, linked by the binaries, is not on this machine"
    # With merged /usr a package may name the file under /lib or under /usr/lib.
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
        dpkg -S "${path#/usr}" 2>/dev/null) || fail "no package holds $path"
    echo "${owner%%:*}"
}

check_build() {
    for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
    done
    local built
    built=$("$source_dir/scripts/package.sh" "$work/build" | tail -1)
    [ "$built" = "$deb" ] || fail "the package is $built, not $deb"
    ok "built $(basename "$deb")"

    # Control fields.
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = zudazezede ] || fail "Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), project: $version"
    [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
    ok "zudazezede $version $arch"

    # Contents: exactly these files, owned by root, executables 0755 and the rest 0644.
    local expected listed
    expected=$(sort <<EOF
-rw-r--r-- ./lib/systemd/system/zudaZezede.service
-rw-r--r-- ./lib/udev/rules.d/90-zudazezede-backlight.rules
-rw-r--r-- ./usr/include/zudaZezede/zz_shared_frame.h
-rw-r--r-- ./usr/share/doc/zudazezede/README.md.gz
-rw-r--r-- ./usr/share/doc/zudazezede/changelog.gz
-rw-r--r-- ./usr/share/doc/zudazezede/copyright
-rw-r--r-- ./usr/share/doc/zudazezede/examples/config.ini
-rw-r--r-- ./usr/share/man/man1/zzframes.1.gz
-rw-r--r-- ./usr/share/man/man8/zudaZezede.8.gz
-rwxr-xr-x ./usr/bin/zzframes
-rwxr-xr-x ./usr/sbin/zudaZezede
EOF
    )
    listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort)
    [ "$listed" = "$expected" ] || fail "contents differ:
$(diff <(echo "$expected") <(echo "$listed"))"
    if dpkg-deb -c "$deb" | awk '{print $2}' | grep -qv '^root/root$'; then
        fail "files not owned by root: $(dpkg-deb -c "$deb" | grep -v ' root/root ')"
    fi
    ok "contents and modes"

    local extract=$work/extract
    rm -rf "$extract"
    dpkg-deb -x "$deb" "$extract"

    # Dependencies: adduser (the maintainer scripts) and the packages of the libraries the
    # binaries link, nothing else.
    local needed_packages depends lib
    needed_packages=$(
        echo adduser
        for lib in $(objdump -p "$extract/usr/sbin/zudaZezede" "$extract/usr/bin/zzframes" |
            awk '$1 == "NEEDED" {print $2}' | sort -u); do
            package_of_library "$lib"
        done
    )
    needed_packages=$(echo "$needed_packages" | sort -u)
    depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//; s/:.*//' | sort -u)
    [ "$depends" = "$needed_packages" ] || fail "Depends: $(field Depends)
does not name exactly the packages of the linked libraries and adduser:
$(diff <(echo "$needed_packages") <(echo "$depends"))"
    ok "Depends: $(field Depends)"
    # The card checkers that systemd-fsck calls at boot for FAT and exFAT cards.
    [ "$(field Recommends)" = "dosfstools, exfatprogs" ] ||
        fail "Recommends: '$(field Recommends)', not the FAT and exFAT checkers"
    ok "Recommends: $(field Recommends)"

    # Stripped binaries that run, and manual pages that document every option --help names.
    if file "$extract/usr/sbin/zudaZezede" "$extract/usr/bin/zzframes" | grep -q 'not stripped'; then
        fail "the binaries are not stripped"
    fi
    local program page options option missing=""
    for program in usr/sbin/zudaZezede:usr/share/man/man8/zudaZezede.8.gz \
        usr/bin/zzframes:usr/share/man/man1/zzframes.1.gz; do
        # The page as text with its dashes plain ("\-\-home" is "--home").
        page=$(zcat "$extract/${program#*:}" | sed 's/\\-/-/g')
        options=$("$extract/${program%%:*}" --help | grep -oE '(^|[][ (])--?[a-z][a-z0-9-]*' |
            sed 's/^[][ (]//' | sort -u)
        [ -n "$options" ] || fail "${program%%:*} --help names no option"
        for option in $options; do
            grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|\$)" <<<"$page" || missing+=" $option"
        done
        [ -z "$missing" ] || fail "${program#*:} does not document:$missing"
        if command -v man >/dev/null; then
            local warnings
            warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
                "$extract/${program#*:}" 2>&1 >/dev/null)
            [ -z "$warnings" ] || fail "${program#*:}: $warnings"
        fi
    done
    ok "manual pages document every option of --help and render without warnings"

    # The unit as systemd reads it, its command pointed at the extracted binary (this machine
    # has no /usr/sbin/zudaZezede); the install test verifies it unchanged inside a root.
    if command -v systemd-analyze >/dev/null; then
        local verdict units=$work/verify
        rm -rf "$units"
        mkdir -p "$units"
        sed "s|^ExecStart=/usr/sbin/zudaZezede|ExecStart=$extract/usr/sbin/zudaZezede|" \
            "$extract/lib/systemd/system/zudaZezede.service" >"$units/zudaZezede.service"
        verdict=$(systemd-analyze verify --man=no "$units/zudaZezede.service" 2>&1) ||
            fail "systemd-analyze verify: $verdict"
        [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
        ok "systemd-analyze verify"

        # The sandbox as systemd rates it: printed whole, and a rating that grows past the
        # README's figure fails (a hardening option lost in an edit).
        local security exposure
        security=$(systemd-analyze security --offline=yes --no-pager "$units/zudaZezede.service" 2>&1) ||
            fail "systemd-analyze security: $security"
        echo "$security"
        exposure=$(sed -n 's/.*Overall exposure level for zudaZezede.service: \([0-9.]*\).*/\1/p' \
            <<<"$security")
        [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
        awk -v e="$exposure" 'BEGIN { exit !(e < 2.0) }' ||
            fail "the unit's exposure level is $exposure, not below 2.0"
        ok "systemd-analyze security: exposure $exposure"
    else
        echo "note: systemd-analyze is not installed: the unit is verified in the install test"
    fi

    # lintian: no error, and every warning explained in the README.
    local report tags tag unexplained=""
    report=$(lintian --fail-on none "$deb" 2>&1 | { grep -v 'running with root privileges' || true; })
    [ -z "$report" ] || echo "$report" | sed 's/^/lintian: /'
    if echo "$report" | grep -q '^E: '; then
        fail "lintian reports errors"
    fi
    tags=$(echo "$report" | awk '/^W: /{print $3}' | sort -u)
    for tag in $tags; do
        grep -q -- "\`$tag\`" "$source_dir/README.md" || unexplained+=" $tag"
    done
    [ -z "$unexplained" ] || fail "lintian warnings the README does not explain:$unexplained"
    ok "lintian: no error, $(echo "$tags" | grep -c . || true) warning(s), each explained"
}

check_build_done() {
    [ -f "$deb" ] || skip "the package was not built (the test package_deb_build builds it)"
}

# --- The throwaway root -------------------------------------------------------------------

mounts=()
daemon_pid=""
container_pid=""
cleanup() {
    if [ -n "$daemon_pid" ]; then kill -KILL "$daemon_pid" 2>/dev/null || true; fi
    if [ -n "$container_pid" ]; then
        # systemd-nspawn halts the container on SIGTERM, and ends it at once on a second.
        kill -TERM "$container_pid" 2>/dev/null || true
        local i
        for ((i = 0; i < 300; i++)); do
            kill -0 "$container_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM "$container_pid" 2>/dev/null || true
        sleep 1
        kill -KILL "$container_pid" 2>/dev/null || true
    fi
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount -l "${mounts[$i]}" 2>/dev/null || true
    done
}

# A Debian 12 root with systemd and man (for systemd-analyze), made once and kept in WORK/root-cache.
make_cache() {
    local cache=$work/root-cache
    if [ -f "$cache/complete" ]; then
        return 0
    fi
    local mirror
    mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
        awk '$2 == "bookworm" {print $1; exit}')
    [ -n "$mirror" ] || skip "this machine's apt knows no Debian 12 (bookworm) mirror"
    rm -rf "$cache"
    mkdir -p "$cache"
    echo "making a Debian 12 root in $cache (once; a few minutes)"
    if ! debootstrap --variant=minbase --include=systemd,man-db bookworm "$cache/root" "$mirror" \
        >"$cache/debootstrap.log" 2>&1; then
        tail -5 "$cache/debootstrap.log"
        if grep -qiE 'Failed getting release file|Temporary failure|Could not resolve|unreachable' \
            "$cache/debootstrap.log"; then
            skip "debootstrap cannot reach the Debian mirror $mirror"
        fi
        fail "debootstrap failed: $cache/debootstrap.log"
    fi
    touch "$cache/complete"
}

in_root() { chroot "$root" "$@"; }

# This run's root in WORK/NAME/root: the cached one under an overlay (or a copy), so that the
# cache stays clean; the package installed in it with the README's one command, its
# dependencies from the mirror.
prepare_root() {
    [ "$(id -u)" -eq 0 ] || skip "installing into a throwaway root needs root (chroot, mount)"
    for tool in debootstrap chroot mount; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
    done
    check_build_done
    make_cache
    trap cleanup EXIT
    run=$work/$1
    root=$run/root
    umount -l "$root/proc" "$root/dev/shm" "$root" 2>/dev/null || true
    rm -rf "$run"
    mkdir -p "$run/upper" "$run/work" "$root"
    if mount -t overlay overlay \
        -o "lowerdir=$work/root-cache/root,upperdir=$run/upper,workdir=$run/work" "$root" 2>/dev/null; then
        mounts+=("$root")
    else
        cp -a "$work/root-cache/root/." "$root/"
    fi
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    export DEBIAN_FRONTEND=noninteractive
    in_root apt-get update -qq >"$run/apt-update.log" 2>&1 ||
        skip "the throwaway root reaches no Debian mirror: $(tail -1 "$run/apt-update.log")"
    # Beside /tmp, which a booted systemd covers with a tmpfs.
    package=/root/$(basename "$deb")
    cp "$deb" "$root$package"
    in_root apt-get install -y -q "$package" >"$run/install.log" 2>&1 || {
        cat "$run/install.log"
        fail "apt install failed"
    }
    ok "apt install ./$(basename "$deb") (the dependencies came from the mirror)"
    [ "$(in_root dpkg-query -W -f='${Status}' zudazezede)" = "install ok installed" ] ||
        fail "not installed: $(in_root dpkg-query -W -f='${Status}' zudazezede)"
}

check_install() {
    # No systemd runs in the root: the scripts must not mind.
    prepare_root run
    mount -t proc proc "$root/proc" && mounts+=("$root/proc")
    # Shared memory of its own: the root's recorder and the machine's never meet.
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" && mounts+=("$root/dev/shm")

    # The system user, in the groups of cameras, serial ports and the backlight.
    local account groups
    account=$(in_root getent passwd zudazezede) || fail "no user zudazezede"
    [ "$(cut -d: -f6 <<<"$account")" = /var/lib/zudazezede ] || fail "home: $account"
    [ "$(cut -d: -f7 <<<"$account")" = /usr/sbin/nologin ] || fail "shell: $account"
    [ "$(cut -d: -f3 <<<"$account")" -lt 1000 ] || fail "not a system user: $account"
    groups=" $(in_root id -nG zudazezede) "
    for group in zudazezede video dialout; do
        [[ "$groups" == *" $group "* ]] || fail "zudazezede is not in $group:$groups"
    done
    ok "system user: $account, groups:$groups"

    # Enabled as debhelper's scripts enable a unit; the unit as systemd reads it there.
    local wants=$root/etc/systemd/system/multi-user.target.wants/zudaZezede.service
    [ "$(readlink "$wants")" = /lib/systemd/system/zudaZezede.service ] ||
        fail "the unit is not enabled: $(ls -l "$root/etc/systemd/system/multi-user.target.wants")"
    local verdict
    verdict=$(in_root systemd-analyze verify /lib/systemd/system/zudaZezede.service 2>&1) ||
        fail "systemd-analyze verify in the root: $verdict"
    [ -z "$verdict" ] || fail "systemd-analyze verify in the root: $verdict"
    ok "unit enabled (multi-user.target.wants) and verified inside the root"

    run_recorder "$run"

    # Removal: the files go, the recordings and the user stay, the unit is masked.
    in_root dpkg --remove zudazezede >"$run/remove.log" 2>&1 || {
        cat "$run/remove.log"
        fail "dpkg --remove failed"
    }
    local gone
    for gone in /usr/sbin/zudaZezede /usr/bin/zzframes /lib/systemd/system/zudaZezede.service \
        /lib/udev/rules.d/90-zudazezede-backlight.rules /usr/share/man/man8/zudaZezede.8.gz; do
        [ ! -e "$root$gone" ] || fail "$gone is left after the removal"
    done
    [ -f "$root/var/lib/zudazezede/config.ini" ] || fail "the removal took the recorder's home"
    [ "$(readlink "$root/etc/systemd/system/zudaZezede.service")" = /dev/null ] ||
        fail "the removed unit is not masked"
    in_root getent passwd zudazezede >/dev/null || fail "the removal took the user"
    ok "dpkg --remove: files gone, unit masked, /var/lib/zudazezede and the user kept"

    # Installed again: unmasked and enabled again, the settings kept.
    in_root dpkg --install "$package" >"$run/reinstall.log" 2>&1 || {
        cat "$run/reinstall.log"
        fail "dpkg --install after the removal failed"
    }
    [ ! -e "$root/etc/systemd/system/zudaZezede.service" ] || fail "still masked after reinstall"
    [ -L "$wants" ] || fail "not enabled after reinstall"
    ok "dpkg --install again: unmasked, enabled, settings kept"

    # Purge: nothing of the package is left but its user.
    in_root dpkg --purge zudazezede >"$run/purge.log" 2>&1 || {
        cat "$run/purge.log"
        fail "dpkg --purge failed"
    }
    rm -f "$root$package"
    local left
    # (man-db's cache of the formatted page, made when systemd-analyze looked it up, is
    # man-db's to clear.)
    left=$(cd "$root" && find . -xdev -path ./var/cache/man -prune -o \
        \( -iname '*zudazezede*' -o -iname 'zzframes*' \) -print)
    [ -z "$left" ] || fail "left after the purge: $left"
    [ ! -e "$root/var/lib/zudazezede" ] || fail "the purge left /var/lib/zudazezede"
    if grep -rl zudaZezede "$root/etc/systemd" "$root/var/lib/systemd" 2>/dev/null; then
        fail "the purge left the unit's links or state"
    fi
    in_root getent passwd zudazezede >/dev/null || fail "the purge took the user"
    ok "dpkg --purge: nothing left but the system user"
}

# Waits up to a limit of seconds for a command to succeed.
wait_until() {
    local limit=$1 i
    shift
    for ((i = 0; i < limit * 5; i++)); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.2
    done
    return 1
}

inside() { nsenter --target "$init_pid" --all -- /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
unit_property() { inside systemctl show --value -p "$1" zudaZezede.service; }
unit_active() { [ "$(unit_property ActiveState)" = active ]; }
unit_stopped() { [ "$(unit_property ActiveState)" != active ] && [ "$(unit_property MainPID)" = 0 ]; }
# The state line starts with the service state; the cameras and directories follow it.
unit_status_is() { [[ "$(unit_property StatusText)" == "$1"* ]]; }
have_frames() { ls "$root/var/lib/zudazezede/Records/Cam/"*.jpg >/dev/null 2>&1; }
journal_has() { inside journalctl -u zudaZezede.service --no-pager | grep -qF "$1"; }

# The service under a booted systemd (systemd-nspawn): started at boot and at install, running
# as its user in its sandbox, a camera added as the README says, its frames read by a member
# of its group, its failures in the journal, stopped at removal, its home gone at purge.
check_service() {
    command -v systemd-nspawn >/dev/null ||
        skip "systemd-nspawn is not installed (scripts/setup.sh installs it)"
    command -v nsenter >/dev/null || skip "nsenter is not installed"
    prepare_root service
    # Before the first boot, as an admin would: a reader in the recorder's group, and (the root
    # has no camera) a virtual one for the service through a drop-in.
    in_root useradd --create-home --groups zudazezede alice
    local exec_start dropin=$root/etc/systemd/system/zudaZezede.service.d
    exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/zudaZezede.service")
    mkdir -p "$dropin"
    printf '[Service]\nExecStart=\nExecStart=%s --virtual-camera Cam=pattern:320x240@10\n' \
        "$exec_start" >"$dropin/virtual-camera.conf"

    # A network of its own, so that its live view takes no port of the machine's; no
    # registration with a machined, which this machine may not run.
    systemd-nspawn --quiet --directory="$root" --boot --private-network --register=no \
        --keep-unit --console=pipe --machine="zz-deb-$$" >"$run/boot.log" 2>&1 </dev/null &
    container_pid=$!
    init_pid=""
    local i
    for ((i = 0; i < 300; i++)); do
        kill -0 "$container_pid" 2>/dev/null || break
        init_pid=$(pgrep -P "$container_pid" | head -1 || true)
        [ -z "$init_pid" ] || break
        sleep 0.2
    done
    [ -n "$init_pid" ] || skip "systemd-nspawn cannot boot the root here: $(tail -3 "$run/boot.log")"
    # A unit of ours that fails makes the system "degraded", which is let through here and
    # caught below; a system that never comes up is this machine's limit, not the package's.
    wait_until 120 sh -c "nsenter --target $init_pid --all -- /usr/bin/systemctl \
        is-system-running 2>/dev/null | grep -qE '^(running|degraded)$'" ||
        skip "the root's systemd did not come up here: $(inside systemctl is-system-running 2>&1)"

    # Started at boot, as the package's user, in its state directory.
    wait_until 60 unit_active || fail "not started at boot: $(inside systemctl status \
        zudaZezede.service --no-pager 2>&1)"
    wait_until 60 unit_status_is Recording || fail "status: $(unit_property StatusText)"
    [ "$(inside stat -c %U "/proc/$(unit_property MainPID)")" = zudazezede ] ||
        fail "the recorder does not run as zudazezede"
    [ "$(stat -c '%a' "$root/var/lib/zudazezede")" = 750 ] ||
        fail "the home's mode: $(stat -c '%a' "$root/var/lib/zudazezede")"
    wait_until 30 grep -q '^\[Cam\]' "$root/var/lib/zudazezede/config.ini" ||
        fail "the first start wrote no section for the camera"
    ok "started at boot: active, \"Recording\", as zudazezede in /var/lib/zudazezede (0750)"

    # A camera added as the README says: Active=1 in its section, a restart.
    inside runuser -u zudazezede -- sed -i '/^\[Cam\]/,/^\[/ s/^Active=0$/Active=1/' \
        /var/lib/zudazezede/config.ini
    inside systemctl restart zudaZezede.service
    wait_until 60 have_frames || fail "the camera records nothing: $(inside journalctl \
        -u zudaZezede.service --no-pager | tail -5)"
    ok "camera added in config.ini: it records in the sandbox"

    # A reader in the recorder's group takes its frames through /dev/shm.
    inside runuser -u alice -- zzframes -n 3 -t 60 -q -o /home/alice Cam >"$run/zzframes.log" 2>&1 ||
        fail "zzframes as a member of the group: $(cat "$run/zzframes.log")"
    [ "$(ls "$root/home/alice/"*.jpg | wc -l)" -eq 3 ] || fail "zzframes saved no 3 frames"
    ok "zzframes as alice (group zudazezede) read 3 shared frames"

    # Pause and continue through signals, as the README shows.
    inside systemctl kill -s SIGUSR1 zudaZezede.service
    wait_until 30 unit_status_is "Paused (recording goes on, live view stopped)" ||
        fail "SIGUSR1: status $(unit_property StatusText)"
    inside systemctl kill -s SIGUSR2 zudaZezede.service
    wait_until 30 unit_status_is Recording || fail "SIGUSR2: status $(unit_property StatusText)"
    ok "systemctl kill -s SIGUSR1 / SIGUSR2: paused, recording"

    # A failed start leaves its message in the journal.
    chmod a-w "$root/var/lib/zudazezede/config.ini"
    inside systemctl restart zudaZezede.service 2>/dev/null || true
    wait_until 60 journal_has "Cannot write settings file /var/lib/zudazezede/config.ini" ||
        fail "the journal has no message of the failed start"
    chmod u+w "$root/var/lib/zudazezede/config.ini"
    inside systemctl reset-failed zudaZezede.service || true
    inside systemctl restart zudaZezede.service
    wait_until 60 unit_active || fail "not active again after the failed start"
    ok "a failed start is in journalctl -u zudaZezede"

    # Removal stops it; installing starts it; purge takes its home.
    inside dpkg --remove zudazezede >"$run/remove.log" 2>&1 || fail "dpkg --remove: $(cat "$run/remove.log")"
    wait_until 30 unit_stopped || fail "still running after the removal"
    [ "$(inside systemctl is-enabled zudaZezede.service 2>&1)" = masked ] ||
        fail "after the removal: $(inside systemctl is-enabled zudaZezede.service 2>&1)"
    inside dpkg --install "$package" >"$run/reinstall.log" 2>&1 ||
        fail "dpkg --install: $(cat "$run/reinstall.log")"
    wait_until 60 unit_active || fail "not started by the installation"
    inside dpkg --purge zudazezede >"$run/purge.log" 2>&1 || fail "dpkg --purge: $(cat "$run/purge.log")"
    wait_until 30 unit_stopped || fail "still running after the purge"
    [ ! -e "$root/var/lib/zudazezede" ] || fail "the purge left /var/lib/zudazezede"
    ok "dpkg --remove stopped and masked it, dpkg --install started it, dpkg --purge took its home"
}

# The packaged command line, as the unit runs it, under the package's user in the root: it
# starts, records a virtual camera with the example settings, and stops in order.
run_recorder() {
    local run=$1 home=/var/lib/zudazezede
    local exec_start
    exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/zudaZezede.service")
    [ -n "$exec_start" ] || fail "the unit has no ExecStart"
    # What StateDirectory= makes at the start.
    install -d -m 0750 "$root$home"
    in_root chown zudazezede:zudazezede "$home"
    cp "$root/usr/share/doc/zudazezede/examples/config.ini" "$root$home/config.ini"
    printf '[Cam]\nActive=1\nOutputType=JPG\nLongOfRecordPerSec=5\n' >>"$root$home/config.ini"
    in_root chown zudazezede:zudazezede "$home/config.ini"
    local net=()
    # A network of its own, so that its live view takes no port of the machine's.
    if unshare --net true 2>/dev/null; then net=(unshare --net); fi
    # shellcheck disable=SC2086 # ExecStart's words, as systemd splits them (no quotes in it)
    "${net[@]}" chroot --userspec=zudazezede:zudazezede --groups=video,dialout "$root" \
        $exec_start --virtual-camera "Cam=pattern:320x240@10" >"$run/daemon.log" 2>&1 &
    daemon_pid=$!
    local i
    for ((i = 0; i < 600; i++)); do
        if [ -f "$root$home/Records/Cam/index.dat" ] &&
            ls "$root$home/Records/Cam/"*.jpg >/dev/null 2>&1; then
            break
        fi
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$daemon_pid" 2>/dev/null || {
        cat "$run/daemon.log"
        fail "the recorder ended by itself"
    }
    ls "$root$home/Records/Cam/"*.jpg >/dev/null 2>&1 || {
        cat "$run/daemon.log"
        fail "nothing recorded within a minute"
    }
    kill -TERM "$daemon_pid"
    local status=0
    wait "$daemon_pid" || status=$?
    daemon_pid=""
    [ "$status" -eq 0 ] || {
        cat "$run/daemon.log"
        fail "the recorder exited with $status after SIGTERM"
    }
    grep -q '^; An example config.ini' "$root$home/config.ini" ||
        fail "the written-back config.ini lost the example's comments"
    grep -q '^\[Cam\]' "$root$home/config.ini" || fail "config.ini lost the camera"
    [ "$(stat -c %U "$root$home/Records/Cam/index.dat")" = "$(stat -c %U "$root$home")" ] ||
        fail "the recordings are not the user's"
    ok "the packaged command ran as zudazezede: recorded $(ls "$root$home/Records/Cam" |
        grep -c jpg) frames, stopped with status 0, kept the example's comments"
}

case "$mode" in
build) check_build ;;
install) check_install ;;
service) check_service ;;
*)
    echo "usage: $0 build|install|service WORK" >&2
    exit 2
    ;;
esac
