#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (tools/deps/*.txt,
# one package a line). Idempotent: only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

# How long to wait for the package lock (below); checked before anything runs.
lock_wait=${APT_LOCK_WAIT:-300}
if ! [[ "$lock_wait" =~ ^[0-9]{1,9}$ ]]; then
  echo "install-deps: APT_LOCK_WAIT must be a whole number of seconds, not '${lock_wait}'" >&2
  exit 1
fi
lock_wait=$((10#$lock_wait))

mapfile -t wanted < <(cat tools/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#wanted[@]} packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Another package operation (often the desktop's own updater) may hold the
# package lock for a while: wait for it, up to APT_LOCK_WAIT seconds, rather
# than give up at once.
deadline=$((SECONDS + lock_wait))
err=$(mktemp)
trap 'rm -f "$err"' EXIT
apt_get() {
  local said=0 rc
  while :; do
    rc=0
    $SUDO apt-get "$@" 2>"$err" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -q 'Could not get lock' "$err"; then
      cat "$err" >&2
      return "$rc"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "install-deps: the package lock is still held after ${lock_wait} s ($(grep -m1 -o 'held by process.*' "$err" || echo 'by another package operation')); run this again once that operation ends" >&2
      exit 1
    fi
    if [ "$said" -eq 0 ]; then
      echo "install-deps: waiting up to ${lock_wait} s for the package lock ($(grep -m1 -o 'held by process.*' "$err" || echo 'another package operation holds it'))"
      said=1
    fi
    sleep 3
  done
}
apt_get update -q || { echo "install-deps: apt-get update failed" >&2; exit 1; }
if ! apt_get install -y -q --no-install-recommends "${missing[@]}"; then
  unknown=$(grep -o "Unable to locate package [^ ]*" "$err" | awk '{print $NF}' | tr '\n' ' ')
  if [ -n "$unknown" ]; then
    echo "install-deps: no package named ${unknown% } in the configured Debian sources" >&2
  else
    echo "install-deps: apt-get install failed for: ${missing[*]}" >&2
  fi
  exit 1
fi
