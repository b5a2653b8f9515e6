# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Run by CPack once it has laid out the package's files, before anything
# else touches them (the exe is signed after this).  Writes into the package:
#
#   BUILDINFO   the build record, in the "Field: value" form of Debian's
#               .buildinfo files: the commit, its time, the build system and
#               the SHA-256 of the exe as built (unsigned), and Toolchain,
#               every installed Debian package that made bytes of the exe,
#               with its version as dpkg-query reports it, and
#               Package-Tools, those that made the package's own bytes
#   licenses/   the copyright and licence notices of the runtime libraries
#               linked into the exe, one file per Debian source package,
#               copied from the installed toolchain's own copyright files;
#               common/, the licence texts that they refer to; README.txt,
#               which notice covers which library
#
# Time stamps come from SOURCE_DATE_EPOCH when it is set, otherwise from
# the commit's time; package-finish.cmake reads them from BUILDINFO.

cmake_policy(VERSION 3.25)
set(source "${CPACK_VENNOCAST_SOURCE_DIR}")
set(staged "${CPACK_TEMPORARY_DIRECTORY}")
set(out "${CPACK_OUTPUT_FILE_PREFIX}")
if(NOT out)
  set(out "${CPACK_PACKAGE_DIRECTORY}")
endif()
cmake_path(GET CPACK_TEMPORARY_PACKAGE_FILE_NAME FILENAME package)
# A package left by an earlier run must not pass for this one's.
file(REMOVE "${out}/${package}" "${out}/${package}.sha256" "${CPACK_TEMPORARY_PACKAGE_FILE_NAME}")

function(fail cause)
  message(FATAL_ERROR "Cannot package ${package}: ${cause}")
endfunction()

# The output of a command that must succeed, stripped.
function(run variable)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
    ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    fail("${command} failed: ${error}")
  endif()
  set(${variable} "${output}" PARENT_SCOPE)
endfunction()

# The commit, and whether the tree holds changes that it does not.
find_program(git git)
if(NOT git)
  fail("git not found: the package records the commit it is made from")
endif()
run(commit ${git} -C ${source} rev-parse --verify HEAD)
run(changes ${git} -C ${source} status --porcelain)
if(changes)
  set(uncommitted yes)
else()
  set(uncommitted no)
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    fail("SOURCE_DATE_EPOCH is \"${epoch}\": it must be a time in seconds since 1970")
  endif()
else()
  run(epoch ${git} -C ${source} log -1 --format=%ct HEAD)
endif()

file(STRINGS /etc/os-release os REGEX "^PRETTY_NAME=")
string(REGEX REPLACE "^PRETTY_NAME=\"?([^\"]*)\"?$" "\\1" os "${os}")
find_program(dpkg dpkg)
find_program(dpkg_query dpkg-query)
if(dpkg)
  run(architecture ${dpkg} --print-architecture)
else()
  set(architecture "${CMAKE_HOST_SYSTEM_PROCESSOR}")
endif()
set(cxx "${CPACK_VENNOCAST_CXX}")
run(host ${cxx} -dumpmachine)
file(SHA256 "${staged}/${CPACK_VENNOCAST_EXE}" exe_sha256)

# The files that make bytes of the exe: the tools, the compiler's own
# programs, every header that main.cpp includes, and the runtime libraries.
set(programs ${CPACK_VENNOCAST_TOOLS})
foreach(program cc1plus collect2 as ld)
  run(path ${cxx} -print-prog-name=${program})
  list(APPEND programs "${path}")
endforeach()
set(tools)
foreach(program IN LISTS programs)
  if(NOT IS_ABSOLUTE "${program}")
    find_program(path_${program} ${program} NO_CACHE)
    if(path_${program})
      set(program "${path_${program}}")
    endif()
  endif()
  list(APPEND tools "${program}")
endforeach()
set(runtime)
foreach(name IN LISTS CPACK_VENNOCAST_RUNTIME)
  run(path ${cxx} -print-file-name=${name})
  if(NOT IS_ABSOLUTE "${path}")
    fail("${cxx} does not find ${name}, which the exe links in")
  endif()
  list(APPEND runtime "${path}")
endforeach()
run(depends ${cxx} -std=c++17 -M ${source}/main.cpp)
string(REGEX REPLACE "^[^:]*:|\\\\\n" " " depends "${depends}")
separate_arguments(headers UNIX_COMMAND "${depends}")
list(FILTER headers EXCLUDE REGEX "/main\\.cpp$")

# The files that make the package's bytes besides the exe's.  A zip is
# written by CPack with libarchive, which deflates with zlib, and then
# rewritten by strip-nondeterminism, whose library does the work with
# Archive::Zip.  A tar.gz is packed anew by GNU tar and gzip.
# package-finish.cmake runs them.
set(package_tools ${CPACK_VENNOCAST_CPACK})
if(CPACK_GENERATOR STREQUAL "ZIP")
  find_program(strip_nondeterminism strip-nondeterminism)
  find_program(perl perl)
  if(NOT strip_nondeterminism OR NOT perl)
    fail("strip-nondeterminism not found (Debian's strip-nondeterminism; scripts/install-deps \
installs it)")
  endif()
  # (No semicolon in the program: CMake would split the argument there.)
  run(modules ${perl} -MFile::StripNondeterminism -MArchive::Zip
    -e "print join(',', \$INC{'File/StripNondeterminism.pm'}, \$INC{'Archive/Zip.pm'})")
  string(REPLACE "," ";" modules "${modules}")
  run(libraries ldd ${CPACK_VENNOCAST_CPACK})
  string(REGEX MATCHALL "/[^ \t\n]*/lib(archive|z)\\.so\\.[0-9]+" libraries "${libraries}")
  list(APPEND package_tools ${strip_nondeterminism} ${modules} ${libraries})
else()
  foreach(program tar gzip)
    find_program(path_${program} ${program} NO_CACHE)
    if(NOT path_${program})
      fail("${program} not found: it packs the ${CPACK_GENERATOR} package")
    endif()
    list(APPEND package_tools "${path_${program}}")
  endforeach()
endif()

# path -> the installed package that holds it (owner_<path>), with its
# architecture where several can be installed; dpkg knows some files by the
# path of a symbolic link, others by where the link leads, and with /usr
# merged, some by their path outside /usr (/bin/tar for /usr/bin/tar).
# Sets `variable` to path's names: as given, where it leads, and that one
# outside /usr where /bin, /lib or the like links into it.
function(names_of variable path)
  file(REAL_PATH "${path}" real)
  set(names "${path}" "${real}")
  if(real MATCHES "^/usr(/[^/]+)(/.*)$")
    set(top "${CMAKE_MATCH_1}")
    set(outside "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    if(IS_SYMLINK "${top}")
      file(READ_SYMLINK "${top}" target)
      if(target STREQUAL "usr${top}")
        list(APPEND names "${outside}")
      endif()
    endif()
  endif()
  set(${variable} "${names}" PARENT_SCOPE)
endfunction()
set(paths)
foreach(path IN LISTS tools runtime headers package_tools)
  names_of(names "${path}")
  list(APPEND paths ${names})
endforeach()
list(REMOVE_DUPLICATES paths)
if(dpkg_query)
  execute_process(COMMAND ${dpkg_query} --search ${paths} OUTPUT_VARIABLE owners ERROR_QUIET)
  string(REPLACE "\n" ";" owners "${owners}")
  foreach(line IN LISTS owners)
    if(line MATCHES "^([^ ,:]+(:[^ ,:]+)?)(, [^:]+)?: (/.*)$")
      set("owner_${CMAKE_MATCH_4}" "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()
# Sets `variable` to the package that holds path's bytes, or to "".
function(owner variable path)
  names_of(names "${path}")
  list(REVERSE names) # where the link leads first
  set(${variable} "" PARENT_SCOPE)
  foreach(name IN LISTS names)
    if(DEFINED "owner_${name}")
      set(${variable} "${owner_${name}}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Sets `variable` to a multi-line field that lists the packages holding
# the given files, each with its version.  A file that no package holds is
# named as it is: the record says that the build cannot be repeated from
# Debian's packages alone.
function(packages_field variable)
  set(packages)
  set(strays)
  foreach(path IN LISTS ARGN)
    owner(package_name "${path}")
    if(package_name)
      list(APPEND packages ${package_name})
    else()
      list(APPEND strays "${path}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(SORT packages)
  set(field)
  if(packages)
    run(versions ${dpkg_query} --show "--showformat=\${Package} (= \${Version}),\n" ${packages})
    string(REGEX REPLACE ",$" "" versions "${versions}")
    string(REPLACE "\n" "\n " field "\n${versions}")
  endif()
  list(REMOVE_DUPLICATES strays)
  foreach(path IN LISTS strays)
    string(APPEND field "\n ${path} (in no package)")
  endforeach()
  set(${variable} "${field}" PARENT_SCOPE)
endfunction()
packages_field(toolchain ${tools} ${runtime} ${headers})
packages_field(package_tools ${package_tools})

file(WRITE "${staged}/BUILDINFO" "Format: 1.0
Source: vennocast
Version: ${CPACK_PACKAGE_VERSION}
Package: ${CPACK_PACKAGE_FILE_NAME}
Commit: ${commit}
Uncommitted-Changes: ${uncommitted}
Source-Date-Epoch: ${epoch}
Build-OS: ${os}
Build-Architecture: ${architecture}
Host: ${host}
Exe: ${CPACK_VENNOCAST_EXE}
Exe-SHA256: ${exe_sha256}
Toolchain:${toolchain}
Package-Tools:${package_tools}
")

# The notices: one per source package of the runtime libraries, and which
# of the libraries each covers.
set(written)
foreach(path IN LISTS runtime)
  owner(package_name "${path}")
  string(REGEX REPLACE ":.*" "" doc "${package_name}")
  set(copyright "/usr/share/doc/${doc}/copyright")
  if(NOT package_name)
    fail("${path}, linked into the exe, is in no installed package: its licence notice is unknown")
  elseif(NOT EXISTS "${copyright}")
    fail("${copyright} is missing: it holds the licence notice of ${path}, linked into the exe")
  endif()
  run(source_package ${dpkg_query} --show --showformat=\${source:Package} ${package_name})
  if(NOT source_package IN_LIST written)
    file(MAKE_DIRECTORY "${staged}/licenses")
    file(COPY_FILE "${copyright}" "${staged}/licenses/${source_package}.txt")
    list(APPEND written ${source_package})
  endif()
  cmake_path(GET path FILENAME library)
  list(APPEND "covers_${source_package}" "${library}")
endforeach()

# Debian's notices give a licence's text by its path on a Debian system,
# which a Windows user does not have: each text referred to goes beside
# them, byte for byte, as common/NAME.txt.
set(texts)
foreach(notice IN LISTS written)
  file(READ "${staged}/licenses/${notice}.txt" text)
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9+_-]+(\\.[A-Za-z0-9+_-]+)*"
    referred "${text}")
  list(APPEND texts ${referred})
endforeach()
list(REMOVE_DUPLICATES texts)
list(SORT texts)
set(common)
foreach(path IN LISTS texts)
  cmake_path(GET path FILENAME name)
  if(NOT EXISTS "${path}")
    fail("${path} is missing: a notice in licenses/ refers to it (Debian's base-files holds it)")
  endif()
  file(MAKE_DIRECTORY "${staged}/licenses/common")
  file(COPY_FILE "${path}" "${staged}/licenses/common/${name}.txt")
  string(APPEND common "\n  common/${name}.txt")
endforeach()

set(covers)
foreach(notice IN LISTS written)
  list(JOIN "covers_${notice}" ", " libraries)
  string(APPEND covers "\n  ${notice}.txt covers ${libraries}")
endforeach()
file(WRITE "${staged}/licenses/README.txt" "\
The licences of ${CPACK_VENNOCAST_EXE}

${CPACK_VENNOCAST_EXE} is Vennocast's own code, under the MIT License (see
LICENSE, one folder up), linked with these runtime files of its toolchain,
which are under licences of their own:
${covers}

It uses ${CPACK_VENNOCAST_SYSTEM_LIBRARIES}.

Each notice is the copyright file of the Debian source package that those
parts come from, as the build machine had it (BUILDINFO lists the packages
and their versions). Where a notice gives a licence by its path on a Debian
system, /usr/share/common-licenses/NAME, the text is here as common/NAME.txt:
${common}
")
