# shellcheck shell=bash
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Sourced by scripts/check-fresh and scripts/verify-release: a minimal root
# of this machine's Debian release, as a new machine would start from.
#
#   debian_root_make DIR     Debian's minbase, git and ca-certificates in DIR,
#                            with this machine's mirror and suites as its apt
#                            sources, and /proc, /sys and /dev mounted
#   debian_root_run DIR CMD  CMD through bash in the root, as root, with a
#                            clean environment and no standard input
#   debian_root_remove DIR   stops what still runs in the root, unmounts all
#                            under it and removes it (for an EXIT trap)
#
# Needs root.  docs/development.md, "Before submitting", tells more.

# shellcheck source=scripts/need.sh
. "$(dirname "${BASH_SOURCE[0]}")/need.sh"

debian_root_make() {
  local root=$1 suite sources mirror
  need "${0##*/}" --what "it makes the Debian root" mmdebstrap:mmdebstrap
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
