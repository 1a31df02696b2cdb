#!/usr/bin/env bash
# Debian packages the build and the tests need. As root, install what is
# missing; otherwise print the one apt-get line that would.
#   bash scripts/deps.sh [all|quick|sanitizers|arm64|fuzz|run]
set -u
usage() {
  cat <<'USAGE'
usage: bash scripts/deps.sh [MODE]
  (none) or all   what every test stage needs
  quick           the plain build's tests
  sanitizers      the two sanitizer stages (clang)
  arm64           the 64-bit Arm stage (cross compiler, qemu)
  fuzz            the fuzzers (clang)
  run             only what building and running a session needs (scripts/run.sh)
USAGE
}
pkgs=(cmake g++ make libgtest-dev python3 pkg-config libfuse3-dev fuse3)
clang_pkgs=(clang libclang-rt-14-dev)                         # clang's sanitizers and libFuzzer
arm64_pkgs=(g++-aarch64-linux-gnu qemu-user googletest)      # the 64-bit Arm stage
optional=(sigrok-cli)
[ $# -le 1 ] || { usage >&2; exit 2; }
case "${1:-all}" in
  all) pkgs+=("${clang_pkgs[@]}" "${arm64_pkgs[@]}") ;;
  quick) ;;
  sanitizers | fuzz) pkgs+=("${clang_pkgs[@]}") ;;
  arm64) pkgs+=("${arm64_pkgs[@]}") ;;
  run)
    pkgs=(cmake g++ make pkg-config libfuse3-dev fuse3)
    optional=() ;;
  -h | --help | help) usage; exit 0 ;;
  *)
    echo "deps.sh: unknown mode '$1'" >&2
    usage >&2
    exit 2 ;;
esac
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${pkgs[@]}"; do installed "$p" || missing+=("$p"); done
opt_missing=()
for p in "${optional[@]}"; do installed "$p" || opt_missing+=("$p"); done
if [ ${#missing[@]} -eq 0 ] && [ ${#opt_missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]} ${opt_missing[*]}" >&2
    exit 1
  fi
  exit 0
fi

# As root. A failed update is said, and the install tried anyway: offline,
# apt-get can still install what the package lists it already has name and
# its cache (or a local mirror) holds.
export DEBIAN_FRONTEND=noninteractive
update_log=$(mktemp)
if ! apt-get update -qq >"$update_log" 2>&1; then
  echo "deps.sh: apt-get update failed; the package lists were not refreshed:" >&2
  sed -n '1,5s/^/  /p' "$update_log" >&2
  echo "  (offline, only packages the existing lists name and the cache holds can be installed)" >&2
fi
rm -f "$update_log"
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -qq "${missing[@]}" || {
    echo "deps.sh: could not install: ${missing[*]}" >&2
    exit 1
  }
fi
if [ ${#opt_missing[@]} -gt 0 ]; then
  # Optional: the waveform tests also decode with it when it is there.
  apt-get install -y -qq "${opt_missing[@]}" >/dev/null 2>&1 || echo "deps.sh: note: optional ${opt_missing[*]} not installed" >&2
fi
exit 0
