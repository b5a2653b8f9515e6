# shellcheck shell=bash
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Sourced by scripts/release, scripts/verify-release and scripts/check-fresh:
# a new minimal root of this machine's Debian release, from the mirror that
# apt already uses, made, mounted, used and removed by mmdebstrap.
#
#   debian_root DIR TARGET OPTION...
#       mmdebstrap's minbase with OPTIONs (--include, hooks) into TARGET:
#       /dev/null for a root that goes once its hooks have run, a .tar to
#       keep.  The root is made in the caller's folder DIR, which the caller
#       takes away with remove_tree when it ends.
#   remove_tree DIR
#       removes DIR, and first unmounts what a root in it still has mounted:
#       interrupted while it sets one up, mmdebstrap (1.3.5) can leave its
#       mounts behind
#   release_tools
#       the Debian packages, comma-separated, that build and sign a release
#   sources_tar COMMIT
#       the commit's files, as git archive's tar, on standard output
#
# VENNOCAST_DEBIAN_ROOT, where set, names a tarball of a root that
# debian_root made (with release_tools) to start from instead of the
# mirror: the release test makes one and uses it twice.  Needs root.

# shellcheck source=scripts/apt.sh
. "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

release_tools() {
  local tools=(
    cmake ninja-build           # the build
    g++                         # the Linux package
    g++-mingw-w64-i686-win32    # the Windows package
    python3                     # the package step, scripts/package.py
    osslsigncode openssl        # Authenticode signing of the exe
    gpg gpg-agent               # OpenPGP signing of SHA256SUMS
  )
  local IFS=,
  echo "${tools[*]}"
}

debian_root() {
  local folder=$1 target=$2 suite sources origin
  shift 2
  need "${0##*/}" --what "it makes the Debian root" mmdebstrap:mmdebstrap
  # shellcheck source=/dev/null
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  sources=$("$(dirname "${BASH_SOURCE[0]}")/debian-mirror" --sources)
  origin=(--variant=minbase)
  if [ -n "${VENNOCAST_DEBIAN_ROOT:-}" ]; then
    origin=(--variant=custom "--setup-hook=tar-in $VENNOCAST_DEBIAN_ROOT /")
  fi
  TMPDIR=$folder mmdebstrap --mode=root --quiet "${origin[@]}" "$@" "$suite" "$target" "$sources"
}

remove_tree() {
  local -a mounts
  [ -e "$1" ] || return 0
  mapfile -t mounts < <(findmnt -rn -o TARGET | grep "^$1/" | sort -r)
  [ ${#mounts[@]} -eq 0 ] || umount "${mounts[@]}"
  rm -rf --one-file-system "$1"
}

sources_tar() {
  git -C "$(dirname "${BASH_SOURCE[0]}")/.." -c core.autocrlf=false -c core.eol=lf \
    archive --format=tar "$1"
}
