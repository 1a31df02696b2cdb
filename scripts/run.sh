#!/usr/bin/env bash
# Build, then run the stand-in GPIO server and the fan service together in the
# foreground. Ctrl-C stops the service first (it drives every pin low and closes
# its GPIO connection), then the server, which completes its trace and VCD.
set -euo pipefail
cd "$(dirname "$0")/.."

# One session per namespace: a second one would only fail to register its
# paths. Say which one runs, before anything is built or any file touched.
ns=${NTO_NAMESPACE:-uid$(id -u)}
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
if who=$(running_session); then
  # The way to stop it that keeps the order (service first, then the server):
  # the run.sh that started it, else the service's pid before the server's.
  fan_pid=$(echo "$who" | grep -o 'veltor_rm pid [0-9]*' | grep -o '[0-9]*$' || true)
  sim_pid=$(echo "$who" | grep -o 'rpi_gpio_sim pid [0-9]*' | grep -o '[0-9]*$' || true)
  parent=
  [ -z "$fan_pid" ] || parent=$(ps -o ppid= -p "$fan_pid" 2>/dev/null | tr -d ' ')
  how=
  if [ -n "$parent" ] && tr '\0' ' ' <"/proc/$parent/cmdline" 2>/dev/null | grep -q 'run\.sh'; then
    how=", or kill $parent"
  elif [ -n "$fan_pid$sim_pid" ]; then
    how=", or kill ${fan_pid:+$fan_pid, then }${sim_pid}"
  fi
  echo "run.sh: a session is already running in namespace $ns ($who); stop it (Ctrl-C in its terminal$how) or start this one with another NTO_NAMESPACE=..." >&2
  exit 1
fi

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(veltor_rm rpi_gpio_sim nto-run gpio-wave)
# nto-mount is built only where libfuse3 is found.
if cmake --build build --target help 2>/dev/null | grep -q '\bnto-mount\b'; then targets+=(nto-mount); fi
cmake --build build -j "$(nproc)" --target "${targets[@]}"

# A session of a namespace of its own keeps its files apart, so two sessions
# side by side never write into each other's.
run=run
[ -z "${NTO_NAMESPACE:-}" ] || run=run/$NTO_NAMESPACE
mkdir -p "$run"
vcd=$PWD/$run/gpio.vcd
trace=$PWD/$run/gpio.trace
bin=$PWD/build/bin

# Each child in a process group of its own, so Ctrl-C reaches only this script
# and the stop order stays ours.
set -m
"$bin/rpi_gpio_sim" --trace "$trace" --vcd "$vcd" &
sim=$!
for _ in $(seq 100); do
  "$bin/nto-run" cat /dev/gpio/sim >/dev/null 2>&1 && break
  kill -0 "$sim" 2>/dev/null || { wait "$sim" || true; echo "run.sh: rpi_gpio_sim did not start" >&2; exit 1; }
  sleep 0.05
done
"$bin/veltor_rm" &
fan=$!

# The bridge: every registered path under run/dev as an ordinary file.
bridge=
bridge_why=
if [ ! -x "$bin/nto-mount" ]; then
  bridge_why="nto-mount is not built (libfuse3-dev missing)"
elif [ ! -e /dev/fuse ]; then
  bridge_why="/dev/fuse is missing"
else
  mkdir -p "$run/dev" 2>/dev/null || true  # (a dead bridge's stale mount is cleared by the next one)
  "$bin/nto-mount" --root /dev "$run/dev" >"$run/nto-mount.log" 2>&1 &
  bridge=$!
  for _ in $(seq 100); do
    grep -q ' at ' "$run/nto-mount.log" 2>/dev/null && break
    kill -0 "$bridge" 2>/dev/null || break
    sleep 0.05
  done
  if ! kill -0 "$bridge" 2>/dev/null; then
    bridge_why=$(grep -v '^usage\|^ ' "$run/nto-mount.log" | head -1)
    bridge=
  fi
fi
[ -n "$bridge" ] || echo "run.sh: no bridge, so the paths are reached through nto-run only: ${bridge_why:-nto-mount failed}"

stop() {
  trap - INT TERM
  echo
  if [ -n "$bridge" ]; then
    kill -TERM "$bridge" 2>/dev/null || true
    wait "$bridge" 2>/dev/null || true
  fi
  kill -TERM "$fan" 2>/dev/null || true
  wait "$fan" 2>/dev/null || true
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  echo "waveform: $vcd  (trace: $trace)"
  echo "picture:  $bin/gpio-wave --pins 22,27,17 --labels EN,IN1,IN2 --from 0 --to 100ms $vcd > $run/fan.svg"
  exit "${1:-0}"
}
trap stop INT TERM

sleep 0.3
if ! kill -0 "$fan" 2>/dev/null; then
  echo "run.sh: veltor_rm did not start" >&2
  stop 1 >/dev/null
fi
if [ -n "$bridge" ]; then
cat <<EOT

The fan runs at 50 Hz, 30 % duty. From another terminal, in $PWD:
  cat $run/dev/veltor0                          # status
  echo 'pwm 25 0.5' > $run/dev/veltor0          # 25 Hz, 50 %
  echo hold > $run/dev/veltor0                  # full on (also on, off, reset)
  cat $run/dev/gpio/sim                         # the pins and the PWM meter
As root, the device at its own path too (same NTO_NAMESPACE):
  build/bin/nto-mount --at /dev/veltor0 &      # then: echo 'pwm 25 0.5' > /dev/veltor0
($run/dev shows every registered path of namespace $ns; Ctrl-C here stops it all.)

EOT
else
cat <<EOT

The fan runs at 50 Hz, 30 % duty. From another terminal, in $PWD:
  build/bin/nto-run cat /dev/veltor0                                        # status
  echo 'pwm 25 0.5' | build/bin/nto-run dd of=/dev/veltor0 conv=nocreat status=none      # a command
  printf 'hold\n' | build/bin/nto-run dd of=/dev/veltor0 conv=nocreat status=none  # full on (off, reset)
  build/bin/nto-run cat /dev/gpio/sim                                       # the pins and the PWM meter
(both terminals must have the same NTO_NAMESPACE, or both none). Ctrl-C stops.

EOT
fi
wait "$fan" || true
stop
