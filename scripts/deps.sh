#!/usr/bin/env bash
# Debian packages the build and the tests need. As root, install what is
# missing; otherwise print the one apt-get line that would.
#   bash scripts/deps.sh [all|quick|sanitizers|arm64|fuzz]   what that test mode needs (all: everything)
set -u
pkgs=(cmake g++ make libgtest-dev python3 pkg-config libfuse3-dev fuse3)
clang_pkgs=(clang libclang-rt-14-dev)                         # clang's sanitizers and libFuzzer
arm64_pkgs=(g++-aarch64-linux-gnu qemu-user googletest)      # the 64-bit Arm stage
case "${1:-all}" in
  quick) ;;
  sanitizers | fuzz) pkgs+=("${clang_pkgs[@]}") ;;
  arm64) pkgs+=("${arm64_pkgs[@]}") ;;
  *) pkgs+=("${clang_pkgs[@]}" "${arm64_pkgs[@]}") ;;
esac
optional=(sigrok-cli)
# "deps.sh run": only what building and running a session needs (scripts/run.sh).
if [ "${1:-}" = run ]; then
  pkgs=(cmake g++ make pkg-config libfuse3-dev fuse3)
  optional=()
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
opt_missing=()
for p in "${optional[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || opt_missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ] && [ ${#opt_missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq || true
    apt-get install -y -qq "${missing[@]}" || { echo "could not install: ${missing[*]}" >&2; exit 1; }
  fi
  if [ ${#opt_missing[@]} -gt 0 ]; then
    # Optional: the waveform tests also decode with it when it is there.
    [ ${#missing[@]} -gt 0 ] || apt-get update -qq >/dev/null 2>&1 || true
    apt-get install -y -qq "${opt_missing[@]}" >/dev/null 2>&1 || echo "note: optional ${opt_missing[*]} not installed" >&2
  fi
else
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]} ${opt_missing[*]}" >&2
    exit 1
  fi
fi
exit 0
