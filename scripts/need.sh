# shellcheck shell=bash
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Sourced by the scripts that install what they need:
#
#   need WHO [--what TEXT] PROGRAM:PACKAGE ...
#
# PROGRAM may be several, a|b|c, any of which will do.  Where one is
# missing, installs its Debian PACKAGE with apt-get when run as root on a
# system with apt; elsewhere names the missing packages (and TEXT, what
# they are for) and exits 1.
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
  # On standard error: a script's own output stays its own.
  {
    echo "$who: installing ${missing[*]} with apt-get"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  } >&2
}
