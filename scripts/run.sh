#!/usr/bin/env bash
# Build, then run the stand-in GPIO server, the fan service and (where FUSE is
# usable) the nto-mount bridge together in the foreground, and watch them:
# when one of them ends on its own, say which and how, and stop the others.
# Whatever ends this script (Ctrl-C, SIGTERM, an error, a child's end), the
# children are stopped in order: the bridge, then the service (it drives every
# pin low and closes its GPIO connection), then the server, which completes its
# trace and VCD. A second Ctrl-C during the stop does not cut it short.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run.sh: $*" >&2; }

# The namespace names the session's directory too, so it must be one plain
# name; the host layer keeps ':' for itself.
if [ -n "${NTO_NAMESPACE:-}" ]; then
  case $NTO_NAMESPACE in
    */* | *..* | *:* | .)
      say "NTO_NAMESPACE='$NTO_NAMESPACE' is not a plain name (no '/', '..' or ':'); choose another"
      exit 2 ;;
  esac
fi
ns=${NTO_NAMESPACE:-uid$(id -u)}

# Which programs hold this namespace's paths: "name pid N, ..." (or the paths
# alone when their owners cannot be seen). Status 1 when none does.
running_session() {
  local held
  # (a tree not built yet has no nto-run: no session of it can be running)
  held=$(build/bin/nto-run --registered /dev/gpio/msg /dev/gpio/sim /dev/veltor0 2>/dev/null) || true
  [ -n "$held" ] || return 1
  local who=""
  who=$(echo "$held" | awk '$2 != "-" {print $3 " pid " $2}' | sort -u | paste -sd, - | sed 's/,/, /g')
  [ -n "$who" ] || who=$(echo "$held" | cut -d' ' -f1 | paste -sd' ' -)
  echo "$who"
}

# One session per namespace: a second one would only fail to register its
# paths. Say which one runs, before anything is built or any file touched.
if who=$(running_session); then
  # The way to stop it that keeps the order (service first, then the server):
  # the run.sh that started it, else the service's pid before the server's.
  fan_pid=$(echo "$who" | grep -o 'veltor_rm pid [0-9]*' | grep -o '[0-9]*$' || true)
  sim_pid=$(echo "$who" | grep -o 'rpi_gpio_sim pid [0-9]*' | grep -o '[0-9]*$' || true)
  parent=
  [ -z "$fan_pid" ] || parent=$(ps -o ppid= -p "$fan_pid" 2>/dev/null | tr -d ' ' || true)
  if [ -n "$parent" ] && tr '\0' ' ' <"/proc/$parent/cmdline" 2>/dev/null | grep -q 'run\.sh'; then
    how="Ctrl-C in its terminal, or kill $parent"
  elif [ -n "$fan_pid$sim_pid" ]; then
    how="kill ${fan_pid:+$fan_pid, then }${sim_pid}"
  else
    how="Ctrl-C in its terminal"
  fi
  say "a session is already running in namespace $ns ($who); stop it ($how) or start this one with another NTO_NAMESPACE=..."
  exit 1
fi

# Running needs only the compiler, CMake and FUSE; the tests' tools are for
# scripts/test.sh to install.
bash scripts/deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(veltor_rm veltor_check rpi_gpio_sim nto-run gpio-wave)
# nto-mount is a target only where CMake found libfuse3.
bridge_built=no
if grep -qx 'NTO_MOUNT_BUILT:INTERNAL=ON' build/CMakeCache.txt; then
  bridge_built=yes
  targets+=(nto-mount)
fi
cmake --build build -j "$(nproc)" --target "${targets[@]}"

# The default session keeps its files in run/; a session of a namespace of its
# own in run/ns/NAME/, so two sessions side by side never write into each
# other's files or mounts, whatever the name.
run=run
[ -z "${NTO_NAMESPACE:-}" ] || run=run/ns/$NTO_NAMESPACE
mkdir -p "$run"
vcd=$PWD/$run/gpio.vcd
trace=$PWD/$run/gpio.trace
dev=$PWD/$run/dev
bin=$PWD/build/bin
max_size=100M

# Is something mounted at $1 (also a bridge's stale mount)?
mounted() { awk -v p="$1" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo; }

# run/dev exists only while a bridge serves it: a directory left there would
# take a write meant for the device as a new regular file.
drop_dev() {
  if mounted "$dev"; then
    fusermount3 -uz "$dev" 2>/dev/null || umount -l "$dev" 2>/dev/null || true
  fi
  [ ! -d "$dev" ] || rmdir "$dev" 2>/dev/null ||
    say "$run/dev is not empty, so it is left; it is not the device (no bridge serves it): remove it"
}

# The children, and how each is stopped: SIGTERM, then SIGKILL should it
# still run after a bound.
sim= fan= bridge=

gone() {  # has pid $1 ended (exited, or a zombie waiting to be collected)?
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

stop_child() {  # stop_child NAME PID SECONDS
  local name=$1 pid=$2 limit=$3 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < limit * 10; i++)); do
    gone "$pid" && break
    sleep 0.1
  done
  if ! gone "$pid"; then
    say "$name (pid $pid) did not stop within ${limit} s of SIGTERM; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# During the stop a further Ctrl-C (or SIGTERM) only says that it is under
# way. A stop signal sets that first thing, so a second one right behind it
# cannot end the stop either.
quiet_stop_signals() { trap 'say "stopping in order, please wait"' INT TERM HUP; }
on_stop_signal() {  # on_stop_signal STATUS
  quiet_stop_signals
  exit "$1"
}

finish() {
  local rc=$?
  quiet_stop_signals
  set +e
  if [ -n "$sim$fan$bridge" ]; then echo; fi
  stop_child nto-mount "$bridge" 5
  [ -z "$bridge" ] || drop_dev
  stop_child veltor_rm "$fan" 5
  stop_child rpi_gpio_sim "$sim" 10
  if [ -n "$sim" ]; then
    echo "waveform: $vcd  (trace: $trace)"
    echo "picture:  $bin/gpio-wave --pins 22,27,17 --labels EN,IN1,IN2 --from 0 --to 100ms $vcd > $run/fan.svg"
  fi
  exit "$rc"
}
trap finish EXIT
trap 'on_stop_signal 130' INT TERM HUP

# How a child ended, from its wait status.
how_ended() {
  if [ "$1" -gt 128 ]; then
    echo "killed by SIG$(kill -l "$(($1 - 128))" 2>/dev/null || echo "$(($1 - 128))")"
  else
    echo "exit status $1"
  fi
}

# Wait for CHECK to succeed, up to SECONDS. Status 2 when PID ended first (it
# is collected), 1 when the time ran out; either is said.
await() {  # await NAME PID SECONDS WHAT CHECK...
  local name=$1 pid=$2 limit=$3 what=$4 i rc
  shift 4
  for ((i = 0; i < limit * 20; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    if gone "$pid"; then
      rc=0
      wait "$pid" 2>/dev/null || rc=$?
      say "$name ended before it could $what ($(how_ended "$rc"))"
      return 2
    fi
    sleep 0.05
  done
  say "$name did not $what within $limit s"
  return 1
}

# Each child in a process group of its own, so Ctrl-C reaches only this script
# and the stop order stays ours.
set -m
"$bin/rpi_gpio_sim" --trace "$trace" --vcd "$vcd" --max-size "$max_size" &
sim=$!
await rpi_gpio_sim "$sim" 10 "serve /dev/gpio/sim" "$bin/nto-run" cat /dev/gpio/sim || {
  [ $? = 1 ] || sim=
  exit 1
}
"$bin/veltor_rm" &
fan=$!
await veltor_rm "$fan" 10 "serve /dev/veltor0" "$bin/nto-run" cat /dev/veltor0 || {
  [ $? = 1 ] || fan=
  exit 1
}

# The bridge: every registered path under run/dev as an ordinary file.
bridge_why=
if [ "$bridge_built" = no ]; then
  if pkg-config --exists fuse3 2>/dev/null; then
    bridge_why="nto-mount was not built (CMake did not find libfuse3; see cmake -S . -B build)"
  else
    bridge_why="nto-mount was not built: pkg-config finds no fuse3 (libfuse3-dev and pkg-config are needed)"
  fi
elif [ ! -e /dev/fuse ]; then
  bridge_why="/dev/fuse is missing"
fi
drop_dev  # whatever an earlier session left there
if [ -z "$bridge_why" ]; then
  mkdir -p "$dev"
  "$bin/nto-mount" --root /dev "$dev" >"$run/nto-mount.log" 2>&1 &
  bridge=$!
  up=0
  await nto-mount "$bridge" 10 "mount $run/dev" grep -q ' at ' "$run/nto-mount.log" || up=$?
  if [ "$up" != 0 ]; then
    bridge_why=$(grep -v '^usage\|^ ' "$run/nto-mount.log" 2>/dev/null | head -1 || true)
    [ "$up" = 2 ] || stop_child nto-mount "$bridge" 5
    bridge=
    drop_dev
    bridge_why=${bridge_why:-nto-mount did not start}
  fi
fi
[ -n "$bridge" ] || say "no bridge, so the paths are reached through nto-run only: $bridge_why"

at_env=
[ -z "${NTO_NAMESPACE:-}" ] || at_env="NTO_NAMESPACE=$NTO_NAMESPACE "
echo
echo "The fan runs at 50 Hz, 30 % duty. Trace and VCD: $run/gpio.trace, $run/gpio.vcd (each at most $max_size, then FILE.1)."
if [ -n "$bridge" ]; then
cat <<EOT
From another terminal, in $PWD:
  cat $run/dev/veltor0                          # status
  echo 'pwm 25 0.5' > $run/dev/veltor0          # 25 Hz, 50 %
  echo hold > $run/dev/veltor0                  # full on (also on, off, reset)
  cat $run/dev/gpio/sim                         # the pins and the PWM meter
As root, the device at its own path too (same NTO_NAMESPACE):
  ${at_env}build/bin/nto-mount --at /dev/veltor0 &      # then: echo 'pwm 25 0.5' > /dev/veltor0
($run/dev shows every registered path of namespace $ns; Ctrl-C here stops it all.)

EOT
else
cat <<EOT
From another terminal, in $PWD${NTO_NAMESPACE:+, with NTO_NAMESPACE=$NTO_NAMESPACE}:
  build/bin/nto-run cat /dev/veltor0                                        # status
  echo 'pwm 25 0.5' | build/bin/nto-run dd of=/dev/veltor0 conv=nocreat status=none      # a command
  printf 'hold\n' | build/bin/nto-run dd of=/dev/veltor0 conv=nocreat status=none  # full on (off, reset)
  build/bin/nto-run cat /dev/gpio/sim                                       # the pins and the PWM meter
(both terminals must have the same NTO_NAMESPACE, or both none). Ctrl-C stops.

EOT
fi

# From here on, Ctrl-C (or SIGTERM, or the terminal's hang-up) is the way a
# session ends as it should.
trap 'on_stop_signal 0' INT TERM HUP
# Watch the children: the first to end on its own ends the session.
children=("$sim" "$fan")
[ -z "$bridge" ] || children+=("$bridge")
while :; do
  ended=
  rc=0
  wait -n -p ended "${children[@]}" || rc=$?
  [ -n "$ended" ] || continue  # a signal without a trap of its own
  case $ended in
    "$sim") name=rpi_gpio_sim; sim= ;;
    "$fan") name=veltor_rm; fan= ;;
    "$bridge") name=nto-mount; bridge=; drop_dev ;;
    *) continue ;;
  esac
  say "$name (pid $ended) ended on its own ($(how_ended "$rc")); stopping the rest"
  exit 1
done
