# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Run by CPack once it has made the package, before it delivers it: makes
# the package the same bytes whoever makes it, and puts NAME.sha256 beside
# it.  How: docs/development.md, "Reproducible packages".
set(out "${CPACK_OUTPUT_FILE_PREFIX}")
if(NOT out)
  set(out "${CPACK_PACKAGE_DIRECTORY}")
endif()

# CPack delivers its package even when this script fails, so a failure
# takes it away first, and any checksum of that name: nothing half-made, or
# left by an earlier run, may pass for a package.
function(discard_package cause)
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    cmake_path(GET package FILENAME file)
    file(REMOVE "${package}" "${out}/${file}" "${out}/${file}.sha256")
  endforeach()
  message(FATAL_ERROR "Cannot package ${name}: ${cause}")
endfunction()

# Runs a command, or a pipeline of them joined by COMMAND; a failure names
# each program that failed, with its status (one that fails takes those
# before it down with SIGPIPE).
function(run_pipeline)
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
    discard_package("${failed} failed: ${error}")
  endif()
endfunction()

file(STRINGS "${CPACK_TEMPORARY_DIRECTORY}/BUILDINFO" epoch REGEX "^Source-Date-Epoch: ")
string(REPLACE "Source-Date-Epoch: " "" epoch "${epoch}")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  cmake_path(GET package FILENAME name)
  if(name MATCHES "\\.zip$")
    # (package-record.cmake has checked that it is there.)
    run_pipeline(strip-nondeterminism --type zip --timestamp ${epoch} ${package})
  elseif(name MATCHES "\\.tar\\.gz$")
    cmake_path(GET CPACK_TEMPORARY_DIRECTORY PARENT_PATH parent)
    cmake_path(GET CPACK_TEMPORARY_DIRECTORY FILENAME top)
    set(ENV{LC_ALL} C)
    run_pipeline(tar --create --file=- --directory=${parent}
      --sort=name --format=gnu --mtime=@${epoch} --owner=0 --group=0 --numeric-owner
      --mode=u=rwX,go=rX ${top}
      COMMAND gzip --best --no-name OUTPUT_FILE ${package})
  else()
    discard_package("no way to make ${name} the same bytes for every build")
  endif()
  file(SHA256 "${package}" hash)
  file(WRITE "${out}/${name}.sha256" "${hash}  ${name}\n")
endforeach()
