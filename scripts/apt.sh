# shellcheck shell=bash
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Sourced by the scripts that install what they need with Debian's apt.
#
#   need WHO [--what TEXT] PROGRAM:PACKAGE ...
#       PROGRAM may be several, a|b|c, any of which will do.  Where one is
#       missing, installs its PACKAGE (apt_install --keep), as root on a
#       system with apt; elsewhere names the missing packages, and TEXT,
#       what they are for, and exits 1.
#   apt_install WHO [--keep] PACKAGE...
#       installs those of the packages that are not installed, saying so on
#       standard error.  With --keep, only where that upgrades and removes
#       no installed package: else it names those and exits 1.
#   installed PACKAGE
#       whether PACKAGE is installed

installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }
# Whether every one of the packages is installed, asked of dpkg-query once
# (it fails where it knows one not): each of its lines says "installed".
all_installed() {
  local states
  states=$(dpkg-query -W -f='${db:Status-Status}\n' "$@" 2>/dev/null) || return 1
  states=${states//installed/}
  [ -z "${states//$'\n'/}" ]
}

apt_install() {
  local who=$1 keep='' package changed
  local -a missing=()
  shift
  if [ "${1:-}" = --keep ]; then
    keep=1
    shift
  fi
  # Most often all are: one dpkg-query, not one a package.
  if ! all_installed "$@"; then
    for package in "$@"; do installed "$package" || missing+=("$package"); done
  fi
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "$who: missing ${missing[*]} (on Debian or Ubuntu, as root:" \
      "apt-get install ${missing[*]})" >&2
    exit 1
  fi
  # On standard error: a script's own output stays its own.
  {
    echo "$who: installing ${missing[*]} with apt-get"
    apt-get update -q
    if [ -n "$keep" ]; then
      # apt-get -s says "Inst NAME [OLD-VERSION] ..." of an upgrade.  It
      # takes no lock, so it writes no cache either: another apt may be
      # writing the machine's.
      changed=$(apt-get install -s -q --no-install-recommends \
        -oDir::Cache::pkgcache= -oDir::Cache::srcpkgcache= "${missing[@]}" |
        sed -n 's/^\(Inst\|Remv\) \([^ ]*\) \[.*/\2/p' | paste -sd ' ')
      if [ -n "$changed" ]; then
        echo "$who: installing ${missing[*]} would upgrade or remove $changed, which this" \
          "machine has installed: install ${missing[*]} by hand"
        exit 1
      fi
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  } >&2
}

need() {
  local who=$1 what='' entry program found
  local -a programs missing=()
  shift
  if [ "${1:-}" = --what ]; then
    what=$2
    shift 2
  fi
  for entry in "$@"; do
    found=
    IFS='|' read -ra programs <<<"${entry%%:*}"
    for program in "${programs[@]}"; do
      if command -v "$program" >/dev/null; then found=1; fi
    done
    [ -n "$found" ] || missing+=("${entry#*:}")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "$who: missing ${missing[*]}${what:+: $what} (on Debian or Ubuntu, as root:" \
      "apt-get install ${missing[*]})" >&2
    exit 1
  fi
  apt_install "$who" --keep "${missing[@]}"
}
