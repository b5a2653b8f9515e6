# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Run by CPack once it has made the package, before it delivers it: makes
# the package the same bytes whoever makes it, and then puts NAME.sha256, in
# the format that `sha256sum -c` reads, beside it where CPack delivers it.
#
# Every time stamp inside becomes the record's Source-Date-Epoch; owners,
# permissions and the order of the members stop depending on who packs it,
# where, and with which umask.  A zip goes through Debian's
# strip-nondeterminism, which does all of that.  A tar.gz is made again
# with GNU tar and gzip, since no tool puts a tar's members in order after
# the fact.  CPACK_PACKAGE_FILES names the packages in CPack's work area.
set(out "${CPACK_OUTPUT_FILE_PREFIX}")
if(NOT out)
  set(out "${CPACK_PACKAGE_DIRECTORY}")
endif()

# CPack delivers its package even when this script fails, so a failure
# takes it away first, and any checksum of that name: nothing half-made, or
# left by an earlier run, may pass for a package.
function(fail cause)
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    cmake_path(GET package FILENAME file)
    file(REMOVE "${package}" "${out}/${file}" "${out}/${file}.sha256")
  endforeach()
  message(FATAL_ERROR "Cannot package ${name}: ${cause}")
endfunction()

# Runs a command, or a pipeline of them joined by COMMAND; a failure names
# each program that failed, with its status (one that fails takes those
# before it down with SIGPIPE).
function(run)
  execute_process(COMMAND ${ARGN} RESULTS_VARIABLE statuses ERROR_VARIABLE error)
  set(tools)
  set(next_is_tool TRUE)
  foreach(word IN LISTS ARGN)
    if(next_is_tool)
      list(APPEND tools "${word}")
    endif()
    string(COMPARE EQUAL "${word}" COMMAND next_is_tool)
  endforeach()
  set(failed)
  foreach(tool status IN ZIP_LISTS tools statuses)
    if(NOT status STREQUAL "0")
      list(APPEND failed "${tool} (${status})")
    endif()
  endforeach()
  if(failed)
    list(JOIN failed ", " failed)
    fail("${failed} failed: ${error}")
  endif()
endfunction()

file(STRINGS "${CPACK_TEMPORARY_DIRECTORY}/BUILDINFO" epoch REGEX "^Source-Date-Epoch: ")
string(REPLACE "Source-Date-Epoch: " "" epoch "${epoch}")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  cmake_path(GET package FILENAME name)
  if(name MATCHES "\\.zip$")
    find_program(strip_nondeterminism strip-nondeterminism)
    if(NOT strip_nondeterminism)
      fail("strip-nondeterminism not found (Debian's strip-nondeterminism; scripts/install-deps installs it)")
    endif()
    run(${strip_nondeterminism} --type zip --timestamp ${epoch} ${package})
  elseif(name MATCHES "\\.tar\\.gz$")
    cmake_path(GET CPACK_TEMPORARY_DIRECTORY PARENT_PATH parent)
    cmake_path(GET CPACK_TEMPORARY_DIRECTORY FILENAME top)
    set(ENV{LC_ALL} C)
    run(tar --create --file=- --directory=${parent}
      --sort=name --format=gnu --mtime=@${epoch} --owner=0 --group=0 --numeric-owner
      --mode=u=rwX,go=rX ${top}
      COMMAND gzip --best --no-name OUTPUT_FILE ${package})
  else()
    fail("no way to make ${name} the same bytes for every build")
  endif()
  file(SHA256 "${package}" hash)
  file(WRITE "${out}/${name}.sha256" "${hash}  ${name}\n")
endforeach()
