#!/usr/bin/env bash
# Build, then run the stand-in GPIO server, the fan service and (where FUSE is
# usable) the nto-mount bridge together in the foreground, and watch them:
# when one of them ends on its own, say which and how, and stop the others.
# Whatever ends this script (Ctrl-C at any moment, the build included,
# SIGTERM, the terminal's closing, an error, a child's end), the children are
# stopped in order: the bridge, then the service (it drives every pin low and
# closes its GPIO connection), then the server, which completes its trace and
# VCD; then it exits non-zero. Further Ctrl-Cs during the stop do not cut it
# short.
#
# How Ctrl-C reaches only this script: every child, and the build, runs in a
# session of its own (setsid), so the terminal's signals never reach them; and
# nothing this script runs in the foreground while it stops is an outside
# program that could take a Ctrl-C meant for it (polls and sleeps are bash
# builtins, the few outside commands ignore SIGINT).
set -euo pipefail
cd "$(dirname "$0")/.."

# --thermal: the thermal governor too, on the stand-in's thermal board, and the
# service with its dead-man's switch (veltor_rm -w 30, three of the
# governor's refresh periods). It is stopped first, and commands hold as it
# goes.
thermal=no
case "${1:-}" in
  "") ;;
  --thermal) thermal=yes ;;
  -h | --help) echo "usage: bash scripts/run.sh [--thermal]"; exit 0 ;;
  *) echo "run.sh: unknown option '${1}'" >&2; echo "usage: bash scripts/run.sh [--thermal]" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "usage: bash scripts/run.sh [--thermal]" >&2; exit 2; }

# The terminal's standard error, kept for this script's own lines and the
# children's: once the children run, bash's own stderr goes to a log instead,
# so its notices about them ("line N: PID Killed ...") never reach the
# terminal (this script says itself how a child ended).
exec {err}>&2
say() { echo "run.sh: $*" >&"$err"; }

# ---- stopping ------------------------------------------------------------

# The children and the build step, each the leader of its own session; "" when
# not running. launching names the one being started, so that a stop signal
# between its fork and the assignment still finds it.
sim= fan= bridge= gov= step= launching= before=

# Sleep without an outside program: a read that never gets data. A stop
# signal does not cut it short.
exec {never}<> <(:)
pause() { read -r -t "$1" -u "$never" _ || :; }

gone() {  # has pid $1 ended (exited, or a zombie waiting to be collected)?
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

# An outside command run while stopping, with SIGINT and SIGQUIT ignored.
calm() { ( trap '' INT QUIT; exec "$@" ); }

stop_child() {  # stop_child NAME PID SECONDS
  local name=$1 pid=$2 limit=$3 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < limit * 20; i++)); do
    gone "$pid" && break
    pause 0.05
  done
  if ! gone "$pid"; then
    say "$name (pid $pid) did not stop within ${limit} s of SIGTERM; killing it"
    kill -KILL "$pid" 2>/dev/null || true
    until gone "$pid"; do pause 0.05; done
  fi
  wait "$pid" 2>/dev/null || true
}

# The build step: its whole session, compilers included.
stop_step() {
  [ -n "$step" ] || return 0
  kill -TERM -- "-$step" 2>/dev/null || true
  until gone "$step"; do pause 0.05; done
  wait "$step" 2>/dev/null || true
  step=
}

# During the stop a further stop signal only says that it is under way. A
# stop signal sets that first thing, so a second one right behind it cannot
# end the stop either.
quiet_stop_signals() { trap 'echo >&"$err"; say "stopping in order, please wait"' INT TERM HUP QUIT; }
on_stop_signal() {  # on_stop_signal STATUS
  quiet_stop_signals
  exit "$1"
}

run= dev= vcd= trace= bin=$PWD/build/bin
progress_open=0  # a progress line without its line end is on the terminal
end_progress() { [ "$progress_open" = 0 ] || echo >&"$err"; progress_open=0; }
finish() {
  local rc=$?
  quiet_stop_signals
  set +e
  # A child whose start the signal came in the middle of.
  if [ -n "$launching" ] && [ "${!:-}" != "$before" ]; then printf -v "$launching" %s "$!"; fi
  launching=
  stop_step
  end_progress
  if [ -n "$sim$fan$bridge$gov" ]; then echo; fi
  stop_child veltor_thermal "$gov" 5
  stop_child nto-mount "$bridge" 5
  [ -z "$bridge" ] || drop_dev
  stop_child veltor_rm "$fan" 5
  stop_child rpi_gpio_sim "$sim" 10
  if [ -n "$sim" ]; then
    echo "waveform: $vcd  (trace: $trace)"
    echo "picture:  $bin/gpio-wave --pins 22,27,17 --labels EN,IN1,IN2 --from 0 --to 100ms $vcd > $run/fan.svg"
  fi
  if [ "$thermal" = yes ] && [ -s "$run/thermal.log" ]; then
    echo "governor: $bin/thermal-plot $run/thermal.log > $run/thermal.svg"
  fi
  exit "$rc"
}
trap finish EXIT
# 128 + the signal's number, as a shell reports a command a signal ended.
trap 'on_stop_signal 129' HUP
trap 'on_stop_signal 130' INT
trap 'on_stop_signal 131' QUIT
trap 'on_stop_signal 143' TERM

# A shell runs a background command of a script with SIGINT ignored, and a
# signal ignored when bash starts cannot be trapped: Ctrl-C cannot stop such
# a session. Said first, with what does.
sig_ignored=
{ read -r -d '' status </proc/$$/status; } 2>/dev/null || :
[[ $status =~ SigIgn:[[:space:]]*([0-9a-f]+) ]] && sig_ignored=${BASH_REMATCH[1]}
if [ -n "$sig_ignored" ] && (( 16#$sig_ignored & 2 )); then
  say "SIGINT is ignored here (a background command of a script?), so Ctrl-C will not reach this session; stop it with kill $$ (SIGTERM), which stops everything in order"
fi

# launch VAR COMMAND...: start COMMAND in a session of its own, with the
# default SIGINT and SIGQUIT (bash starts background commands ignoring them),
# its pid in VAR.
launch() {
  before=${!:-}
  launching=$1
  shift
  ( trap - INT QUIT; exec {never}<&- {err}>&-; exec setsid "$@" ) &
  printf -v "$launching" %s "$!"
  launching=
}

# in_step COMMAND...: run COMMAND (the build) in a session of its own and wait
# for it; a stop signal ends the wait at once, and the stop ends the step.
in_step() {
  local rc=0
  launch step "$@"
  wait "$step" || rc=$?
  step=
  return "$rc"
}

# ---- the namespace ---------------------------------------------------------

# The name with every byte that is not printable ASCII, and \ and ', as \xNN:
# nothing a name holds can act on the terminal.
escaped() {
  local LC_ALL=C s=$1 out= c i code
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    printf -v code %d "'$c"
    if ((code < 0x21 || code > 0x7e)) || [ "$c" = '\' ] || [ "$c" = "'" ]; then
      printf -v c '\\x%02x' $((code & 255))
    fi
    out+=$c
  done
  printf %s "$out"
}

# A namespace name, as the host layer takes it: letters, digits, '.', '_' and
# '-', starting with a letter or digit, at most 64 bytes. It names the
# session's directory (run/ns/NAME) too. Checked before anything is built.
if [ -n "${NTO_NAMESPACE:-}" ]; then
  name_ok() { local LC_ALL=C; [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] && ((${#1} <= 64)); }
  if ! name_ok "$NTO_NAMESPACE"; then
    say "NTO_NAMESPACE '$(escaped "$NTO_NAMESPACE")' is not a namespace name (letters, digits, '.', '_' and '-', starting with a letter or digit, at most 64 bytes): choose another, or unset it for your own"
    exit 2
  fi
fi
ns=${NTO_NAMESPACE:-uid$(id -u)}

# The default session keeps its files in run/; a session of a namespace of its
# own in run/ns/NAME/, so two sessions side by side never write into each
# other's files or mounts, whatever the name.
run=run
[ -z "${NTO_NAMESPACE:-}" ] || run=run/ns/$NTO_NAMESPACE
vcd=$PWD/$run/gpio.vcd
trace=$PWD/$run/gpio.trace
dev=$PWD/$run/dev

# ---- one session per namespace -------------------------------------------

# Every process of a session of this namespace still running: "PID PROGRAM"
# lines, the bridge first, then the service, then the server (the order to
# stop them in). The servers are found by the paths they hold; the bridge by
# the mount it serves, run/dev, even once the others are gone.
session_processes() {
  local held="" p args
  # (a tree not built yet has no nto-run: no session of it can be running)
  held=$(build/bin/nto-run --registered /dev/gpio/msg /dev/gpio/sim /dev/veltor0 2>/dev/null) || true
  for p in /proc/[0-9]*; do
    args=()
    { mapfile -d '' args <"$p/cmdline"; } 2>/dev/null || continue
    [ "${#args[@]}" = 4 ] && [ "${args[0]}" = "$bin/nto-mount" ] && [ "${args[3]}" = "$dev" ] &&
      echo "${p#/proc/} nto-mount"
  done
  echo "$held" | awk 'NF == 3 && $2 != "-" && $3 == "veltor_rm" {print $2 " " $3}' | sort -u
  echo "$held" | awk 'NF == 3 && $2 != "-" && $3 != "veltor_rm" {print $2 " " $3}' | sort -u
  # Paths whose holder cannot be seen (another user's): named by path.
  echo "$held" | awk 'NF == 3 && $2 == "-" {print "- " $1}'
}

# One session per namespace: a second one would only fail to register its
# paths. Name every process of the one running and how to stop it, before
# anything is built or any file touched.
left=$(session_processes | grep . || true)
if [ -n "$left" ]; then
  who=$(echo "$left" | awk '$1 != "-" {print $2 " pid " $1} $1 == "-" {print $2 " (held by another user)"}' |
        paste -sd, - | sed 's/,/, /g')
  # The run.sh that started them, if it still runs: stopping it keeps the order.
  parent=
  for pid in $(echo "$left" | awk '$1 != "-" {print $1}'); do
    pp=$(awk '{sub(/.*\) /, ""); print $2}' "/proc/$pid/stat" 2>/dev/null || true)
    if [ -n "$pp" ] && tr '\0' ' ' <"/proc/$pp/cmdline" 2>/dev/null | grep -q 'run\.sh'; then parent=$pp; break; fi
  done
  if [ -n "$parent" ]; then
    how="Ctrl-C in its terminal, or kill $parent"
  else
    how="in this order: $(echo "$left" | awk '$1 != "-" {print "kill " $1}' | paste -sd, - | sed 's/,/, then /g')"
    [ "$how" != "in this order: " ] || how="as the user who started it"
  fi
  say "a session is already running in namespace $ns ($who); stop it ($how) or start this one with another NTO_NAMESPACE=..."
  exit 1
fi

# ---- the build -------------------------------------------------------------

# One line when the build starts; CMake's and make's own output goes to the
# log. At a terminal one more line counts the steps done (each compile, link
# or generated file), rewritten in place; elsewhere a plain line every ten
# steps; then one line with the count and the time. A warm start, with
# nothing to do, prints the start line only; a failed build, the log's tail
# and its path.
build_log=build/run.sh-build.log
at_tty=0
[ -t 2 ] && at_tty=1
build_failed() {  # build_failed WHAT
  end_progress
  tail -n 25 "$build_log" >&"$err" 2>/dev/null || true
  say "$1 failed; the full log: $build_log"
  exit 1
}
# The build with its output to the log, counting its steps on the way (in
# the build's own session, so a stop ends the counting with the build).
# Arguments: jobs, log, at a terminal (1 or 0), the targets.
build_and_count='set -o pipefail
  jobs=$1 log=$2 tty=$3
  shift 3
  cmake --build build -j "$jobs" --target "$@" 2>&1 | {
    n=0
    while IFS= read -r line; do
      printf "%s\n" "$line" >>"$log"
      [[ $line =~ ^\[\ *[0-9]+%\]\ (Building|Linking|Generating) ]] || continue
      n=$((n + 1))
      if [ "$tty" = 1 ]; then printf "\rrun.sh: build: step %d\033[K" "$n" >&2
      elif [ $((n % 10)) = 0 ]; then printf "run.sh: build: step %d\n" "$n" >&2
      fi
    done
    echo "$n" >"$log.steps"
  }'

# Running needs only the compiler, CMake and FUSE; the tests' tools are for
# scripts/test.sh to install.
bash scripts/deps.sh run
mkdir -p build
say "building the session's programs in build/ (full log: $build_log)"
: >"$build_log"
in_step cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >>"$build_log" 2>&1 || build_failed "configuring the build"
targets=(veltor_rm veltor_check rpi_gpio_sim nto-run gpio-wave veltor_thermal thermal-plot)
# nto-mount is a target only where CMake found libfuse3.
bridge_built=no
if grep -qx 'NTO_MOUNT_BUILT:INTERNAL=ON' build/CMakeCache.txt; then
  bridge_built=yes
  targets+=(nto-mount)
fi
build_started=$SECONDS
progress_open=$at_tty
rm -f "$build_log.steps"
in_step bash -c "$build_and_count" run.sh-build "$(nproc)" "$build_log" "$at_tty" "${targets[@]}" 2>&"$err" ||
  build_failed "the build"
steps=$(cat "$build_log.steps" 2>/dev/null || echo 0)
rm -f "$build_log.steps"
if [ "$steps" -gt 0 ]; then
  [ "$at_tty" = 0 ] || printf '\r\033[K' >&"$err"
  say "built: $steps steps in $((SECONDS - build_started)) s"
fi
progress_open=0

mkdir -p "$run"
max_size=100M
# From here on bash's own notices go to the log (see the top).
exec 2>"$run/run.sh.log"

# Is something mounted at $1 (also a bridge's stale mount)? mountinfo writes
# blanks, tabs, newlines and backslashes as octal escapes.
mounted() {
  local want=$1 a b c d point rest
  want=${want//\\/\\134}
  want=${want// /\\040}
  want=${want//$'\t'/\\011}
  want=${want//$'\n'/\\012}
  while read -r a b c d point rest; do
    [ "$point" != "$want" ] || return 0
  done </proc/self/mountinfo
  return 1
}

# run/dev exists only while a bridge serves it: a directory left there would
# take a write meant for the device as a new regular file.
drop_dev() {
  if mounted "$dev"; then
    calm fusermount3 -uz "$dev" 2>/dev/null || calm umount -l "$dev" 2>/dev/null || true
  fi
  [ ! -d "$dev" ] || calm rmdir "$dev" 2>/dev/null ||
    say "$run/dev is not empty, so it is left; it is not the device (no bridge serves it): remove it"
}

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
    pause 0.05
  done
  say "$name did not $what within $limit s"
  return 1
}

# ---- the session -----------------------------------------------------------

launch sim "$bin/rpi_gpio_sim" --trace "$trace" --vcd "$vcd" --max-size "$max_size" 2>&"$err"
await rpi_gpio_sim "$sim" 10 "serve /dev/gpio/sim" "$bin/nto-run" cat /dev/gpio/sim || {
  [ $? = 1 ] || sim=
  exit 1
}
fan_args=()
[ "$thermal" = no ] || fan_args=(-w 30)
launch fan "$bin/veltor_rm" "${fan_args[@]}" 2>&"$err"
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
  launch bridge "$bin/nto-mount" --root /dev "$dev" >"$run/nto-mount.log" 2>&1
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

if [ "$thermal" = yes ]; then
  launch gov "$bin/veltor_thermal" -s /dev/gpio/thermal -l "$PWD/$run/thermal.log" 2>&"$err"
  await veltor_thermal "$gov" 10 "start" test -s "$run/thermal.log" || {
    [ $? = 1 ] || gov=
    exit 1
  }
fi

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

if [ "$thermal" = yes ]; then
  if [ -n "$bridge" ]; then ctl=$run/dev/gpio/sim; else ctl=/dev/gpio/sim; fi
  to_ctl() { if [ -n "$bridge" ]; then echo "echo '$1' > $ctl"; else echo "echo '$1' | build/bin/nto-run dd of=$ctl conv=nocreat status=none"; fi; }
cat <<EOT
The governor veltor_thermal follows the board's temperature (read at /dev/gpio/thermal, log in $run/thermal.log),
veltor_rm holds the fan after 30 s without a command. A heat step and its release, the board's time 20 times faster:
  $(to_ctl 'speed 20')
  $(to_ctl 'heat 6')                          # then, a minute later: heat 0
  build/bin/thermal-plot $run/thermal.log > $run/thermal.svg   # the picture, at any time

EOT
fi

# Watch the children: the first to end on its own ends the session. A stop
# signal ends the wait at once (its trap exits, and the stop begins).
children=("$sim" "$fan")
[ -z "$bridge" ] || children+=("$bridge")
[ -z "$gov" ] || children+=("$gov")
while :; do
  ended=
  rc=0
  wait -n -p ended "${children[@]}" || rc=$?
  [ -n "$ended" ] || continue
  case $ended in
    "$sim") name=rpi_gpio_sim; sim= ;;
    "$fan") name=veltor_rm; fan= ;;
    "$bridge") name=nto-mount; bridge=; drop_dev ;;
    "$gov") name=veltor_thermal; gov= ;;
    *) continue ;;
  esac
  say "$name (pid $ended) ended on its own ($(how_ended "$rc")); stopping the rest"
  exit 1
done
