# shellcheck shell=bash
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Sourced by scripts/check-fresh and scripts/verify-release: a minimal root
# of this machine's Debian release, as a new machine would start from.
#
#   debian_root_make DIR   Debian's minbase (plus git and ca-certificates)
#                          in DIR, made by mmdebstrap from the mirror that apt
#                          already uses, with this machine's suites of the
#                          release (updates and security too) as its apt
#                          sources, and /proc, /sys and /dev mounted
#   debian_root_run DIR COMMAND
#                          COMMAND through bash in the root, as root, with a
#                          clean environment and no standard input
#   debian_root_remove DIR stops whatever still runs in the root, unmounts all
#                          under it and removes it; call it from an EXIT trap
#
# Needs root; installs Debian's mmdebstrap if it is missing.  mmdebstrap
# makes the same minbase as debootstrap in half the time: one apt run
# instead of dpkg package by package.

debian_root_make() {
  local root=$1 suite sources mirror
  if ! command -v mmdebstrap >/dev/null; then
    echo "${0##*/}: installing mmdebstrap, which makes the Debian root" >&2
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends mmdebstrap >&2
  fi
  # shellcheck source=/dev/null
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  sources=$("$(dirname "${BASH_SOURCE[0]}")/debian-mirror" --sources)
  mirror=$("$(dirname "${BASH_SOURCE[0]}")/debian-mirror")
  chmod 755 "$root" # it is /, which every user may look into
  echo "${0##*/}: mmdebstrap $suite (minbase) from $mirror into $root" >&2
  if ! mmdebstrap --variant=minbase --include=git,ca-certificates "$suite" "$root" "$sources" \
    >"$root.mmdebstrap.log" 2>&1; then
    cat "$root.mmdebstrap.log" >&2
    rm -f "$root.mmdebstrap.log"
    return 1
  fi
  rm -f "$root.mmdebstrap.log"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

debian_root_run() {
  env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CI=true chroot "$1" bash -c "$2" </dev/null
}

debian_root_remove() {
  local root=$1 proc mounts
  [ -d "$root" ] || return 0
  # Whatever still runs inside (a Wine server, an interrupted build) goes
  # first, then every mount, deepest first, and only then the files.
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && kill -9 "${proc#/proc/}" 2>/dev/null
  done
  mapfile -t mounts < <(findmnt -rn -o TARGET | grep "^$root/" | sort -r)
  [ ${#mounts[@]} -eq 0 ] || umount -R "${mounts[@]}" 2>/dev/null || true
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "${0##*/}: still mounted under $root; left in place" >&2
    return 1
  fi
  rm -rf --one-file-system "$root" "$root.mmdebstrap.log"
}
