# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# shellcheck shell=bash
# Sourced by scripts/check-fresh and scripts/verify-release: a minimal root
# of this machine's Debian release, as a new machine would start from.
#
#   debian_root_make DIR   debootstrap minbase (plus git and ca-certificates)
#                          into DIR from the mirror that apt already uses, with
#                          this machine's suites of the release (updates and
#                          security too) as its apt sources, and /proc, /sys
#                          and /dev mounted
#   debian_root_run DIR COMMAND
#                          COMMAND through bash in the root, as root, with a
#                          clean environment and no standard input
#   debian_root_remove DIR stops whatever still runs in the root, unmounts all
#                          under it and removes it; call it from an EXIT trap
#
# Needs root; installs Debian's debootstrap if it is missing.

debian_root_make() {
  local root=$1 suite mirror
  if ! command -v debootstrap >/dev/null; then
    echo "${0##*/}: installing debootstrap, which makes the Debian root" >&2
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap >&2
  fi
  # shellcheck source=/dev/null
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mirror=$("$(dirname "${BASH_SOURCE[0]}")/debian-mirror")
  chmod 755 "$root" # it is /, which every user may look into
  echo "${0##*/}: debootstrap $suite (minbase) from $mirror into $root" >&2
  if ! debootstrap --variant=minbase --include=git,ca-certificates "$suite" "$root" "$mirror" \
    >"$root.debootstrap.log" 2>&1; then
    cat "$root.debootstrap.log" >&2
    rm -f "$root.debootstrap.log"
    return 1
  fi
  rm -f "$root.debootstrap.log"
  "$(dirname "${BASH_SOURCE[0]}")/debian-mirror" --sources >"$root/etc/apt/sources.list"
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
  rm -rf --one-file-system "$root" "$root.debootstrap.log"
}
