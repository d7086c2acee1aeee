#!/usr/bin/env bash
# The Debian package on a real systemd. Boots a container (systemd-nspawn -b) from an overlay of
# this machine's own root file system, with a private network (nothing is downloaded, nothing
# leaves the machine), installs the package made from the build folder there and checks, in
# this order:
#   1. install; root sets [puertos] COM3 to a simulated terminal the way an editor saves (a new
#      file renamed over the old one, so it ends root's, 0644); start: the unit is active within
#      30 s, runs as orvalen, keeps its status line, writes its lines to the journal and says
#      once, without stopping, that it cannot write the settings file back;
#   2. a call is stored: its CONTACTOS row read through the container's Firebird server, as the
#      viewer reads it (ORV_VISOR);
#   3. a frozen service (SIGSTOP) is restarted by the watchdog (result 'watchdog'), its
#      successor, as unprivileged as it, watches the terminal again within 30 s and stores a
#      second call once;
#   4. an operator (group orvalen-operador) restarts the unit through polkit, without root; a
#      user outside the group is refused, and so is the operator for another unit;
#   5. an upgrade to a newer build while the service runs keeps data, settings and credentials
#      and restarts the service; systemctl stop ends it with result success; removal keeps the
#      data, purge deletes it.
#
# The unit is the packaged one as it is (WatchdogSec=60, RestartSec=10): the freeze of step 3
# takes up to 70 s to be restarted, most of the test's three minutes.
#
# usage: package_on_systemd.sh BUILD_DIR SOURCE_DIR GSM_SIMULATOR
#        ORV_SYSTEM_LOGS=DIR keeps the container's journal and the apt-get outputs in DIR.
#
# Exits 77 (skipped) with one line where the container cannot be booted: not root, no
# systemd-nspawn or nsenter, no overlay file system. Everything it makes (the container, its
# mounts, the temporary folder) is gone when it ends, whatever step fails.
# "a && b || fail" below means: fail unless both hold; sh -c '...' and awk take their own $.
# shellcheck disable=SC2015,SC2016
set -euo pipefail

readonly skip_status=77
if [ "$#" -ne 3 ]; then
  echo "usage: $0 BUILD_DIR SOURCE_DIR GSM_SIMULATOR" >&2
  exit 2
fi
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
simulator=$(realpath "$3")
readonly build_dir source_dir simulator
here=$(dirname "$(realpath "$0")")
readonly here

readonly pkg=orvalen-sonarel-gsm
readonly unit=OrvServContactoGSM.service
readonly folder=/opt/orvalen
readonly ini=$folder/_OrvServContactoGSM.ini
readonly cred=$folder/_OrvServContactoGSM.cred
readonly operators=orvalen-operador
# Inside the container: the tools and packages (read-only) and the simulator's control socket.
readonly share_in=/srv/orv-sistema
readonly control_in=/srv/orv-control
# The terminal: a SIMCOM with its own number, reached through a link that keeps its name.
readonly port=COM3
readonly port_link=/dev/orv-com3
readonly own_number=600111222
# Fixed callers: nothing from outside reaches the SQL text.
readonly caller1=612000001
readonly caller2=612000002
# Throw-away users of the container.
readonly operator=orvsis-operador
readonly outsider=orvsis-ajeno

started=$(date +%s)
step_no=0
step_name=
# The checks, numbered; what prepares them is not.
step() {
  step_no=$((step_no + 1))
  step_name="$step_no. $*"
  printf '\n== %s (at %d s)\n' "$step_name" "$(($(date +%s) - started))"
}
prepare() {
  step_name=$*
  printf '\n== %s (at %d s)\n' "$step_name" "$(($(date +%s) - started))"
}
ok() { printf '   ok: %s\n' "$*"; }
skip() {
  echo "SKIPPED: $*"
  exit "$skip_status"
}

# ---------------------------------------------------------------------------------------------
# Can a container boot here at all?
[ "$(id -u)" -eq 0 ] || skip "the container needs root (systemd-nspawn, mounts)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
command -v nsenter >/dev/null || skip "no nsenter (package util-linux)"
grep -qw overlay /proc/filesystems || modprobe -q overlay 2>/dev/null || true
grep -qw overlay /proc/filesystems || skip "the kernel has no overlay file system"
[ -x "$simulator" ] || {
  echo "FAILED: the GSM simulator $simulator is not there (build it first)" >&2
  exit 1
}
[ -x /usr/bin/python3 ] || {
  echo "FAILED: /usr/bin/python3 is missing (scripts/install-deps installs it)" >&2
  exit 1
}

work=$(mktemp -d /tmp/orv-system.XXXXXX)
readonly work
readonly root=$work/root
readonly share=$work/share
readonly control=$work/control
machine=orv-sistema-$$
readonly machine
nspawn_pid=
leader=
simulator_job=
deb2_job=
mounted_tmpfs=
mounted_overlay=
logs_dir=${ORV_SYSTEM_LOGS:-}
# The control groups systemd-nspawn makes below this process's own (payload/, supervisor/) when
# it runs in a unit it keeps (--keep-unit): removed afterwards unless they were there before.
nspawn_cgroups=()
while IFS=: read -r _ controllers path; do
  case "$controllers" in
    name=systemd) base=/sys/fs/cgroup/systemd$path ;;
    '') if [ -d /sys/fs/cgroup/unified ]; then base=/sys/fs/cgroup/unified$path; else base=/sys/fs/cgroup$path; fi ;;
    *) continue ;;
  esac
  for d in "${base%/}/payload" "${base%/}/supervisor"; do
    [ -e "$d" ] || nspawn_cgroups+=("$d")
  done
done </proc/self/cgroup

cleanup() {
  local rc=$? waited
  set +e
  trap - EXIT INT TERM
  if [ -n "$logs_dir" ] && [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null && mkdir -p "$logs_dir"; then
    in_ct journalctl --no-pager -o short-monotonic >"$logs_dir/journal.txt" 2>&1
  fi
  # The simulator ends with its nsenter, even a stopped one.
  if [ -n "$simulator_job" ]; then kill -KILL "$simulator_job" 2>/dev/null; fi
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks systemd-nspawn to shut the container down; its init ends everything in it.
    kill -TERM "$nspawn_pid" 2>/dev/null
    waited=0
    while kill -0 "$nspawn_pid" 2>/dev/null && [ "$waited" -lt 100 ]; do
      sleep 0.2
      waited=$((waited + 1))
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "   the container did not shut down within 20 s: killed" >&2
      [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null
      kill -KILL "$nspawn_pid" 2>/dev/null
      sleep 1
    fi
  fi
  # The newer package's build writes below the folder that is unmounted next.
  if [ -n "$deb2_job" ]; then wait "$deb2_job" 2>/dev/null; fi
  for d in "${nspawn_cgroups[@]}"; do
    [ ! -d "$d" ] || find "$d" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  if [ -n "$logs_dir" ] && mkdir -p "$logs_dir"; then
    cp "$work"/*.out "$work"/*.log "$logs_dir/" 2>/dev/null
  fi
  if [ -n "$nspawn_pid" ]; then wait "$nspawn_pid" 2>/dev/null; fi
  if [ -n "$mounted_overlay" ]; then umount "$root" 2>/dev/null || umount -l "$root"; fi
  if [ -n "$mounted_tmpfs" ]; then umount "$work" 2>/dev/null || umount -l "$work"; fi
  # systemd-nspawn's own leftovers on a machine whose /run is not a tmpfs.
  rm -rf "/run/systemd/nspawn/propagate/$machine" 2>/dev/null
  if mountpoint -q "$work" 2>/dev/null || mountpoint -q "$root" 2>/dev/null; then
    echo "   $work is still mounted: left in place" >&2
  else
    rm -rf "$work"
  fi
  if [ "$rc" -eq 0 ]; then
    printf '\n   passed in %d s\n' "$(($(date +%s) - started))"
  elif [ "$rc" -ne "$skip_status" ]; then
    printf '\n   FAILED after %d s\n' "$(($(date +%s) - started))" >&2
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command inside the container as root, with a plain environment.
in_ct() {
  nsenter -t "$leader" -a -- /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
# The same as USER, with the groups the group file gives it (no PAM, no session).
as_user() {
  local user=$1
  shift
  in_ct setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
}

# The service's own lines in the journal (of every run of the unit, or of the process PID).
service_journal() {
  if [ "$#" -gt 0 ]; then
    in_ct journalctl --no-pager -o cat "_SYSTEMD_UNIT=$unit" "_PID=$1" 2>/dev/null || true
  else
    in_ct journalctl --no-pager -o cat "_SYSTEMD_UNIT=$unit" 2>/dev/null || true
  fi
}

fail() {
  set +e
  printf '\nFAILED in "%s": %s\n' "$step_name" "$*" >&2
  if [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
    echo "--- systemctl status $unit" >&2
    in_ct systemctl status --no-pager --lines=0 "$unit" >&2 2>&1
    echo "--- the last lines of journalctl -u $unit" >&2
    in_ct journalctl --no-pager -u "$unit" -n 60 >&2 2>&1
  fi
  if [ -s "$work/simulator.log" ]; then
    echo "--- the simulator's output" >&2
    tail -n 20 "$work/simulator.log" >&2
  fi
  exit 1
}

# A fault that does not stop the later steps: told at once, and it fails the test at its end.
faults=()
fault() {
  printf '   FAULT: %s\n' "$*" >&2
  faults+=("$step_name: $*")
}

# Polls COMMAND every half second until it succeeds or SECONDS pass; false then.
wait_until() {
  local limit=$1 end
  shift
  end=$(($(date +%s%N) + limit * 1000000000))
  until "$@"; do
    [ "$(date +%s%N)" -lt "$end" ] || return 1
    sleep 0.5
  done
}

show() { in_ct systemctl show -p "$1" --value "$unit"; }
main_pid() { show MainPID; }
active() { [ "$(show ActiveState)" = active ]; }

# One control command to the simulator; its reply.
sim() { /usr/bin/python3 "$here/control_line.py" "$control/com3.sock" "$*"; }
sim_ok() {
  local reply
  reply=$(sim "$@") || fail "the simulator did not answer \"$*\""
  [[ $reply == OK* ]] || fail "the simulator refused \"$*\": $reply"
}
call_over() { [ "$(sim call 2>/dev/null)" = "OK none" ]; }

# "PUERTO|TER|TEL" of every CONTACTOS row, oldest first, read through the container's Firebird
# server as the viewer reads it.
rows() {
  in_ct sh "$share_in/contactos.sh" <<'SQL' | sed -e 's/[[:space:]]*$//' -e '/^$/d'
SET HEADING OFF;
SELECT TRIM(PUERTO) || '|' || TRIM(TER) || '|' || TRIM(TEL) FROM CONTACTOS ORDER BY ID;
SQL
}
# How many rows have TEL; fails when the table cannot be read.
rows_of() {
  local out
  out=$(rows) || return 1
  printf '%s\n' "$out" | grep -c "|$1\$" || true
}
last_read_error=
has_row() {
  local out
  out=$(rows 2>&1) || {
    last_read_error=$out
    return 1
  }
  printf '%s\n' "$out" | grep -q "|$1\$"
}

# A call from CALLER on the terminal is stored once, with the port and the terminal's number.
check_call_stored() {
  local caller=$1 pid=$2 n
  sim_ok "ring $caller clip"
  wait_until 30 has_row "$caller" ||
    fail "no CONTACTOS row for the call from $caller within 30 s (last reading: ${last_read_error:-rows read, none of $caller})"
  # The call ends when the service hangs up; a row written twice would show by then.
  wait_until 15 call_over || fail "the simulator's call from $caller did not end (the service did not hang up)"
  sleep 2
  n=$(rows_of "$caller") || fail "CONTACTOS cannot be read"
  [ "$n" = 1 ] || fail "the call from $caller is in CONTACTOS $n times: $(rows | tr '\n' ' ')"
  rows | grep -qx "$port|$own_number|$caller" ||
    fail "the row of $caller is not \"$port|$own_number|$caller\": $(rows | grep "|$caller\$")"
  service_journal "$pid" | grep -q "Contacto grabado: llamada en $port" ||
    fail "the journal has no \"Contacto grabado: llamada en $port\" from the service (pid $pid)"
  ok "the call from $caller is one CONTACTOS row ($port|$own_number|$caller), read as ORV_VISOR through the Firebird server"
}

# The service's terminal is watched by process PID: its journal says so and its status line
# counts it.
terminal_watched() {
  service_journal "$1" | grep -q "Módem conectado en $port" &&
    in_ct systemctl status --no-pager --lines=0 "$unit" 2>/dev/null | grep -q 'Status: "Módems vigilando: 1 de 1'
}

check_runs_as_service_user() {
  local pid=$1 uid uids
  uid=$(in_ct id -u orvalen) || fail "there is no user orvalen"
  uids=$(in_ct awk '/^Uid:/ { print $2, $3, $4, $5 } /^Gid:/ { exit }' "/proc/$pid/status") ||
    fail "cannot read /proc/$pid/status"
  [ "$uids" = "$uid $uid $uid $uid" ] || fail "the main process $pid runs with uids $uids, not orvalen's ($uid)"
}

# Makes the package of this build folder, of VERSION or of the project's version when VERSION
# is empty, in OUTDIR, and prints its path. scripts/build-package (debhelper) makes it where the
# source tree has it, else cpack from the build folder.
make_package() {
  local version=$1 out=$2 arch deb
  arch=$(dpkg --print-architecture)
  mkdir -p "$out"
  if [ -x "$source_dir/scripts/build-package" ]; then
    # Lintian is the release's check, not this one's: skipped where the script lets it be.
    local lintian=()
    ! grep -q -- '--no-lintian' "$source_dir/scripts/build-package" || lintian=(--no-lintian)
    "$source_dir/scripts/build-package" --prebuilt "$build_dir" --out "$out" ${version:+--version "$version"} \
      "${lintian[@]}" >"$out/build.log" 2>&1
  else
    cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$out" \
      ${version:+-D CPACK_PACKAGE_VERSION="$version"} >"$out/build.log" 2>&1
  fi || {
    tail -n 30 "$out/build.log" >&2
    fail "the package (version ${version:-of the project}) could not be made"
  }
  deb=$(find "$out" -maxdepth 1 -name "${pkg}_${version:-*}_$arch.deb" | head -n 1)
  [ -n "$deb" ] || fail "no ${pkg}_${version:-*}_$arch.deb in $out"
  echo "$deb"
}


# ---------------------------------------------------------------------------------------------
prepare "An overlay of this machine's root file system"
# The upper layer on a tmpfs of its own: an upper folder inside the lower file system would
# overlap it.
mount -t tmpfs -o mode=0700,size=4g orv-sistema "$work" 2>"$work.err" ||
  skip "cannot mount a tmpfs for the overlay's upper layer: $(cat "$work.err"; rm -f "$work.err")"
rm -f "$work.err"
mounted_tmpfs=1
mkdir -p "$work/upper" "$work/overlay-work" "$root" "$share" "$control"
mount -t overlay orv-sistema -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root" \
  2>"$work/overlay.err" || skip "no overlay of / here: $(cat "$work/overlay.err")"
mounted_overlay=1
ok "$root: / below, changes in $work/upper"

prepare "Packages from $build_dir"
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ -n "$project_version" ] || fail "$build_dir/CMakeCache.txt has no CMAKE_PROJECT_VERSION"
# The newer build for the upgrade: the last number of the version plus one.
newer_version=$(echo "$project_version" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
deb1=$(make_package "" "$work/deb1")
[ "$(dpkg-deb -f "$deb1" Version)" = "$project_version" ] ||
  fail "$(basename "$deb1") has version $(dpkg-deb -f "$deb1" Version), not the project's $project_version"
cp "$deb1" "$share/"
install -m 0755 "$simulator" "$share/gsm_simulator"
install -m 0644 "$here/contactos.sh" "$share/contactos.sh"
ok "$(basename "$deb1")"
# The newer one is made meanwhile; the upgrade waits for it.
(make_package "$newer_version" "$work/deb2" >"$work/deb2.path" 2>"$work/deb2.err") &
deb2_job=$!

prepare "Boot the container"
# As on a real machine: services start when their packages are installed.
rm -f "$root/usr/sbin/policy-rc.d"
# A machine of its own (its journal apart from this machine's).
systemd-id128 new >"$root/etc/machine-id"
# Nothing that slows the boot or reaches the network: every unit this machine enables, but the
# Firebird server the package uses, is masked.
for link in "$root"/etc/systemd/system/*.wants/*; do
  [ -L "$link" ] || continue
  name=$(basename "$link")
  case "$name" in
    firebird3.0.service) continue ;;
  esac
  rm -f "$link"
  ln -sfn /dev/null "$root/etc/systemd/system/$name"
done
# Nor what apt-get would wake (PackageKit refreshes its package lists).
rm -f "$root/etc/apt/apt.conf.d/20packagekit"
for name in systemd-networkd-wait-online.service NetworkManager-wait-online.service \
  console-getty.service getty@tty1.service packagekit.service; do
  ln -sfn /dev/null "$root/etc/systemd/system/$name"
done
# A package installed on this machine is not the container's.
rm -rf "$root$folder"
setsid systemd-nspawn --quiet --directory="$root" --machine="$machine" --boot \
  --register=no --keep-unit --private-network --link-journal=no --console=pipe \
  --tmpfs=/tmp --tmpfs=/var/tmp --bind-ro="$share:$share_in" --bind="$control:$control_in" \
  systemd.firstboot=off </dev/null >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
find_leader() {
  leader=$(ps -o pid= --ppid "$nspawn_pid" 2>/dev/null | tr -d ' ' | head -n 1)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]
}
wait_until 20 find_leader || {
  leader=
  cat "$work/nspawn.log" >&2
  fail "systemd-nspawn started no systemd within 20 s"
}
state=$(in_ct timeout 60 systemctl is-system-running --wait 2>&1) || true
case "$state" in
  running) ;;
  degraded) echo "   degraded: $(in_ct systemctl list-units --failed --plain --no-legend | awk '{ print $1 }' | tr '\n' ' ')" ;;
  *) fail "the container's systemd did not finish booting: $state" ;;
esac
fb_active() { in_ct systemctl is-active --quiet firebird3.0.service; }
# Started at boot where this machine enables it; started here otherwise.
wait_until 15 fb_active || in_ct systemctl start firebird3.0.service 2>/dev/null || true
fb_active ||
  fail "the container's Firebird server does not run: $(in_ct journalctl --no-pager -u firebird3.0.service -n 20)"
ok "systemd $(in_ct systemctl --version | awk 'NR == 1 { print $2 }') is up (pid $leader here), the Firebird server runs"

# ---------------------------------------------------------------------------------------------
step "Install, the terminal in [puertos] as root, start"
if in_ct dpkg-query -W "$pkg" >/dev/null 2>&1; then in_ct dpkg --purge "$pkg" >/dev/null; fi
in_ct apt-get install -y -q --no-install-recommends "$share_in/$(basename "$deb1")" >"$work/apt-install.out" 2>&1 || {
  cat "$work/apt-install.out" >&2
  fail "apt-get install $(basename "$deb1") (no network here: its dependencies must be on this machine, scripts/install-deps)"
}
[ "$(in_ct dpkg-query -W -f='${Status} ${Version}' "$pkg")" = "install ok installed $project_version" ] ||
  fail "dpkg does not report $pkg $project_version installed"
[ "$(show LoadState)" = loaded ] || fail "systemd does not know $unit after the installation"
[ "$(show ActiveState)" = inactive ] || fail "the installation started $unit ($(show ActiveState))"
enabled=$(in_ct systemctl is-enabled "$unit" 2>&1 || true)
[ "$enabled" = disabled ] || fail "after the installation systemctl is-enabled $unit says '$enabled', not disabled"
ok "$pkg $project_version installed; $unit loaded, neither enabled nor started"

# The simulated terminal, inside the container; its device is the dialout group's, 0660, as a
# USB modem's tty is.
nsenter -t "$leader" -a -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  "$share_in/gsm_simulator" --maker simcom --own-number "$own_number" --link "$port_link" \
  --control "$control_in/com3.sock" --die-with-parent </dev/null >"$work/simulator.log" 2>&1 &
simulator_job=$!
# Killed, not waited for, at the end.
disown "$simulator_job"
wait_until 10 test -S "$control/com3.sock" || fail "the simulator made no control socket within 10 s"
pty=$(in_ct readlink -f "$port_link") || fail "the simulator made no $port_link"
in_ct chgrp dialout "$pty"
in_ct chmod 0660 "$pty"
ok "simulated SIMCOM terminal $own_number on $pty (root:dialout 0660), $port_link"

# An administrator's editor: the new text in a new file renamed over the old one.
in_ct sh -c '
  umask 022
  awk -v line="$2" "{ print } /^[ \t]*\[puertos\][ \t]*\$/ && !done { print line; done = 1 }
                    END { if (!done) { print \"[puertos]\"; print line } }" "$1" >"$1.nuevo"
  mv -f "$1.nuevo" "$1"' sh "$ini" "$port=$port_link"
# Root's, 0644 (its group the folder's, which is setgid).
[ "$(in_ct stat -c '%U %a' "$ini")" = "root 644" ] ||
  fail "the edited $ini is $(in_ct stat -c '%U:%G %a' "$ini"), not root's with mode 0644"
ok "$ini: $port=$port_link, saved by rename as root ($(in_ct stat -c '%U:%G %a' "$ini"))"

in_ct systemctl start --no-block "$unit"
wait_until 30 active || fail "$unit is not active within 30 s of the start ($(show ActiveState)/$(show SubState))"
pid1=$(main_pid)
first_active=$(date +%s)
check_runs_as_service_user "$pid1"
ok "$unit active, main process $pid1 runs as orvalen"
wait_until 30 terminal_watched "$pid1" ||
  fail "within 30 s of becoming active the service did not watch $port (\"Módem conectado en $port\" and status \"Módems vigilando: 1 de 1\")"
ok "systemctl status: $(in_ct systemctl show -p StatusText --value "$unit")"
service_journal "$pid1" | grep -qF "Configuración leída de $ini (puertos en [puertos]: 1)" ||
  fail "the journal lacks \"Configuración leída de $ini (puertos en [puertos]: 1)\""
ok "the journal has the service's lines (settings read, \"Módem conectado en $port\")"
not_writable() { service_journal "$pid1" | grep -cF "No se puede escribir el fichero de configuración $ini" || true; }
told_not_writable() { [ "$(not_writable)" -ge 1 ]; }
wait_until 30 told_not_writable ||
  fail "the journal does not say that $ini cannot be written back"
# Said as a warning.
in_ct journalctl --no-pager -o cat -p warning "_SYSTEMD_UNIT=$unit" "_PID=$pid1" |
  grep -qF "No se puede escribir el fichero de configuración $ini" ||
  fail "the line about $ini is not a warning in the journal"
ok "the journal says once that $ini cannot be written back: $(service_journal "$pid1" | grep -F "No se puede escribir el fichero de configuración $ini" | cut -c 1-150)…"

# ---------------------------------------------------------------------------------------------
step "A call is stored"
check_call_stored "$caller1" "$pid1"
# The settings file that could not be written back stopped nothing, and was told once.
active && [ "$(main_pid)" = "$pid1" ] && [ "$(show NRestarts)" = 0 ] ||
  fail "the service did not keep running (main pid $(main_pid), restarts $(show NRestarts))"
ok "the service keeps running (pid $pid1, no restart)"

# ---------------------------------------------------------------------------------------------
step "A frozen service is restarted by its watchdog"
# The settings file it cannot write is said once over several control passes (one every 11 s
# or so, the first when the unit became active): the first process runs two more before the
# freeze.
while [ "$(($(date +%s) - first_active))" -lt 26 ]; do sleep 1; done
# The unit's watchdog interval in seconds (systemctl shows it as a time span: "1min").
watchdog_s=$(in_ct systemd-analyze timespan "$(show WatchdogUSec)" | awk '$1 == "μs:" { print int($2 / 1000000) }')
[ -n "$watchdog_s" ] && [ "$watchdog_s" -gt 0 ] || fail "$unit has no watchdog (WatchdogUSec=$(show WatchdogUSec))"
in_ct kill -STOP "$pid1"
frozen=$(date +%s)
# No keep-alive after the freeze: the watchdog fires within its interval, then systemd waits
# RestartSec before the new start.
restarted() {
  local p
  p=$(main_pid)
  [ -n "$p" ] && [ "$p" != 0 ] && [ "$p" != "$pid1" ]
}
wait_until $((watchdog_s + 40)) restarted ||
  fail "no new main process within $((watchdog_s + 40)) s of freezing pid $pid1 (watchdog ${watchdog_s} s)"
pid2=$(main_pid)
restart_at=$(date +%s)
in_ct journalctl --no-pager -u "$unit" | grep -q "Failed with result 'watchdog'" ||
  fail "the freeze of $pid1 did not end with result 'watchdog'"
in_ct test ! -e "/proc/$pid1" || fail "the frozen process $pid1 is still there"
[ "$(show NRestarts)" = 1 ] || fail "NRestarts is $(show NRestarts), not 1"
ok "result 'watchdog' $((restart_at - frozen)) s after the freeze; new main process $pid2 (NRestarts 1)"
# Over the whole life of the first process (several control passes), the settings file it
# could not write was told of once.
[ "$(not_writable)" = 1 ] ||
  fault "the first service process (pid $pid1, active $((frozen - first_active)) s before the freeze) told $(not_writable) times, not once, that $ini cannot be written back:
$(in_ct journalctl --no-pager -o short-monotonic "_SYSTEMD_UNIT=$unit" "_PID=$pid1" | grep -F "No se puede escribir" | cut -c 1-140)"
check_runs_as_service_user "$pid2"
wait_until 30 terminal_watched "$pid2" ||
  fail "the restarted service (pid $pid2, as orvalen) did not watch $port again within 30 s of its start"
ok "$port watched again $(($(date +%s) - restart_at)) s after the restart, by pid $pid2 as orvalen"
check_call_stored "$caller2" "$pid2"
[ "$(rows_of "$caller1")" = 1 ] || fail "the first call is no longer in CONTACTOS once: $(rows | tr '\n' ' ')"

# ---------------------------------------------------------------------------------------------
step "An operator restarts the unit, nobody else"
in_ct useradd --system --no-create-home --shell /usr/sbin/nologin --groups "$operators" "$operator"
in_ct useradd --system --no-create-home --shell /usr/sbin/nologin "$outsider"
out=$(as_user "$operator" systemctl restart "$unit" 2>&1) ||
  fail "the operator $operator (group $operators) could not restart $unit: $out"
wait_until 30 active || fail "$unit is not active after the operator's restart"
pid3=$(main_pid)
[ "$pid3" != "$pid2" ] || fail "the operator's restart left the same main process $pid2"
ok "$operator (group $operators) restarted $unit: main pid $pid2 -> $pid3"
# The second process, too, said once (at its first control pass) that it could not write the
# settings file.
n=$(service_journal "$pid2" | grep -cF "No se puede escribir el fichero de configuración $ini" || true)
[ "$n" = 1 ] || fault "the second service process (pid $pid2) told $n times, not once, that $ini cannot be written back"
if out=$(as_user "$outsider" systemctl restart "$unit" 2>&1); then
  fail "$outsider, outside group $operators, restarted $unit"
fi
[[ $out == *"Access denied"* || $out == *"authentication required"* ]] ||
  fail "$outsider was refused, but not by polkit: $out"
[ "$(main_pid)" = "$pid3" ] || fail "the refused restart changed the main process ($pid3 -> $(main_pid))"
ok "$outsider is refused: $(echo "$out" | head -n 1)"
if out=$(as_user "$operator" systemctl restart firebird3.0.service 2>&1); then
  fail "the operator restarted firebird3.0.service, a unit that is not the gateway's"
fi
ok "the operator may not restart another unit (firebird3.0.service): $(echo "$out" | head -n 1)"

# ---------------------------------------------------------------------------------------------
step "Upgrade while it runs, stop, remove, purge"
wait "$deb2_job" || {
  deb2_job=
  cat "$work/deb2.err" >&2
  fail "the newer package ($newer_version) could not be made"
}
deb2_job=
deb2=$(cat "$work/deb2.path")
dpkg --compare-versions "$(dpkg-deb -f "$deb2" Version)" gt "$project_version" ||
  fail "$(basename "$deb2") is not newer than $project_version"
cp "$deb2" "$share/"
rows_before=$(rows) || fail "cannot read CONTACTOS before the upgrade"
cred_before=$(in_ct sha256sum "$cred" | cut -d' ' -f1)
in_ct apt-get install -y -q --no-install-recommends "$share_in/$(basename "$deb2")" >"$work/apt-upgrade.out" 2>&1 || {
  cat "$work/apt-upgrade.out" >&2
  fail "apt-get install $(basename "$deb2") over $project_version"
}
[ "$(in_ct dpkg-query -W -f='${Version}' "$pkg")" = "$newer_version" ] || fail "dpkg does not report $pkg $newer_version"
restarted_on_upgrade() { active && [ "$(main_pid)" != "$pid3" ] && [ "$(main_pid)" != 0 ]; }
wait_until 30 restarted_on_upgrade ||
  fail "the upgrade did not restart the running service (main pid $(main_pid), $(show ActiveState))"
pid4=$(main_pid)
check_runs_as_service_user "$pid4"
ok "$pkg $newer_version installed; the service restarted on it: main pid $pid3 -> $pid4"
[ "$(rows)" = "$rows_before" ] || fail "CONTACTOS changed in the upgrade: $(rows | tr '\n' ' ')"
in_ct grep -qx "$port=$port_link" "$ini" || fail "the upgrade lost [puertos] $port=$port_link"
[ "$(in_ct sha256sum "$cred" | cut -d' ' -f1)" = "$cred_before" ] || fail "the upgrade changed $cred"
ok "kept: the $(echo "$rows_before" | wc -l) CONTACTOS rows, [puertos] $port=$port_link, $cred (unchanged)"
wait_until 30 terminal_watched "$pid4" || fail "after the upgrade $port is not watched within 30 s"

in_ct systemctl stop "$unit" || fail "systemctl stop $unit"
[ "$(show ActiveState)" = inactive ] && [ "$(show Result)" = success ] ||
  fail "after systemctl stop: $(show ActiveState), result $(show Result)"
ok "systemctl stop: inactive, result success"

in_ct apt-get remove -y -q "$pkg" >"$work/apt-remove.out" 2>&1 || {
  cat "$work/apt-remove.out" >&2
  fail "apt-get remove $pkg"
}
for f in "$folder/_OrvServContactoGSM" "$folder/VisorEventos" "/lib/systemd/system/$unit"; do
  in_ct test ! -e "$f" || fail "$f is still there after the removal"
done
[ "$(show LoadState)" = not-found ] || fail "systemd still knows $unit after the removal ($(show LoadState))"
for f in "$ini" "$cred" "$folder/data.fdb" "$folder/logs"; do
  in_ct test -e "$f" || fail "the removal deleted $f"
done
[ "$(rows)" = "$rows_before" ] || fail "CONTACTOS is not as it was after the removal: $(rows | tr '\n' ' ')"
ok "removed: programs and unit gone (unknown to systemd); settings, credentials, logs and data.fdb (its rows) kept"

in_ct apt-get purge -y -q "$pkg" >"$work/apt-purge.out" 2>&1 || {
  cat "$work/apt-purge.out" >&2
  fail "apt-get purge $pkg"
}
in_ct test ! -e "$folder" || fail "$folder is still there after the purge: $(in_ct ls -A "$folder" | tr '\n' ' ')"
in_ct dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv 'not-installed' &&
  fail "dpkg still knows $pkg after the purge"
ok "purged: $folder is gone"

if [ "${#faults[@]}" -gt 0 ]; then
  printf '\nFAILED: %d fault(s) found on the way:\n' "${#faults[@]}" >&2
  printf -- '- %s\n' "${faults[@]}" >&2
  exit 1
fi
