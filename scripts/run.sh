#!/usr/bin/env bash
# Build, then run the stand-in GPIO server and the fan service together in the
# foreground. Ctrl-C stops the service first (it drives every pin low and closes
# its GPIO connection), then the server, which completes its trace and VCD.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target veltor_rm rpi_gpio_sim nto-run gpio-wave

mkdir -p run
vcd=$PWD/run/gpio.vcd
trace=$PWD/run/gpio.trace
bin=$PWD/build/bin

# Each child in a process group of its own, so Ctrl-C reaches only this script
# and the stop order stays ours.
set -m
"$bin/rpi_gpio_sim" --trace "$trace" --vcd "$vcd" &
sim=$!
for _ in $(seq 100); do
  "$bin/nto-run" cat /dev/gpio/sim >/dev/null 2>&1 && break
  sleep 0.05
done
"$bin/veltor_rm" &
fan=$!

stop() {
  trap - INT TERM
  echo
  kill -TERM "$fan" 2>/dev/null || true
  wait "$fan" 2>/dev/null || true
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  echo "waveform: $vcd  (trace: $trace)"
  echo "picture:  $bin/gpio-wave --pins 22,27,17 --labels EN,IN1,IN2 --from 0 --to 100ms $vcd > run/fan.svg"
  exit 0
}
trap stop INT TERM

sleep 0.3
cat <<EOT

The fan runs at 50 Hz, 30 % duty. From another terminal, in $PWD:
  build/bin/nto-run cat /dev/veltor0                                        # status
  echo 'pwm 25 0.5' | build/bin/nto-run dd of=/dev/veltor0 status=none      # a command
  printf 'hold\n' | build/bin/nto-run dd of=/dev/veltor0 status=none        # full on (off, reset)
  build/bin/nto-run cat /dev/gpio/sim                                       # the pins and the PWM meter
(both terminals must have the same NTO_NAMESPACE, or both none). Ctrl-C stops.

EOT
wait "$fan" || true
stop
