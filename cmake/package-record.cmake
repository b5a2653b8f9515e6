# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Run by CPack once it has laid out the package's files, before the exe is
# signed: writes BUILDINFO, licenses/ and the bill of materials into the
# package.  What each holds: docs/development.md, "Reproducible packages".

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

function(cannot_record cause)
  message(FATAL_ERROR "Cannot package ${package}: ${cause}")
endfunction()

# Sets `variable` to what a command that must succeed prints, stripped.
function(output_of variable)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
    ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    cannot_record("${command} failed: ${error}")
  endif()
  set(${variable} "${output}" PARENT_SCOPE)
endfunction()

# The commit, its time, and whether the tree holds changes that it does
# not: from git in a clone; in a tree unpacked from a source archive, from
# the COMMIT file that scripts/source-archive writes there.
if(EXISTS "${source}/COMMIT")
  file(STRINGS "${source}/COMMIT" commit REGEX "^Commit: [0-9a-f]+$")
  file(STRINGS "${source}/COMMIT" commit_time REGEX "^Commit-Time: [0-9]+$")
  string(REPLACE "Commit: " "" commit "${commit}")
  string(REPLACE "Commit-Time: " "" commit_time "${commit_time}")
  if(NOT commit OR NOT commit_time)
    cannot_record("${source}/COMMIT names no Commit and Commit-Time")
  endif()
  set(uncommitted no)
else()
  find_program(git git)
  if(NOT git)
    cannot_record("git not found: the package records the commit it is made from")
  endif()
  output_of(commit ${git} -C ${source} rev-parse --verify HEAD)
  output_of(commit_time ${git} -C ${source} log -1 --format=%ct HEAD)
  output_of(changes ${git} -C ${source} status --porcelain)
  if(changes)
    set(uncommitted yes)
  else()
    set(uncommitted no)
  endif()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    cannot_record("SOURCE_DATE_EPOCH is \"${epoch}\": it must be a time in seconds since 1970")
  endif()
else()
  set(epoch "${commit_time}")
endif()

file(STRINGS /etc/os-release os_release REGEX "^(PRETTY_NAME|ID|VERSION_CODENAME)=")
foreach(line IN LISTS os_release)
  string(REGEX REPLACE "^([A-Z_]+)=\"?([^\"]*)\"?$" "os_\\1;\\2" line "${line}")
  set(${line})
endforeach()
find_program(dpkg dpkg)
find_program(dpkg_query dpkg-query)
if(dpkg)
  output_of(architecture ${dpkg} --print-architecture)
else()
  set(architecture "${CMAKE_HOST_SYSTEM_PROCESSOR}")
endif()
set(cxx "${CPACK_VENNOCAST_CXX}")
output_of(host ${cxx} -dumpmachine)
file(SHA256 "${staged}/${CPACK_VENNOCAST_EXE}" exe_sha256)

# The files that make bytes of the exe: the tools, the compiler's own
# programs, every header that main.cpp includes, and the runtime libraries,
# those linked in and those it is linked against.
set(programs ${CPACK_VENNOCAST_TOOLS})
foreach(program cc1plus collect2 as ld)
  output_of(path ${cxx} -print-prog-name=${program})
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
foreach(kind runtime shared_runtime)
  set(${kind})
  string(TOUPPER "CPACK_VENNOCAST_${kind}" names)
  foreach(name IN LISTS ${names})
    output_of(path ${cxx} -print-file-name=${name})
    if(NOT IS_ABSOLUTE "${path}")
      cannot_record("${cxx} does not find ${name}, which the exe is linked with")
    endif()
    cmake_path(NORMAL_PATH path)
    list(APPEND ${kind} "${path}")
  endforeach()
endforeach()
output_of(depends ${cxx} -std=c++17 -M ${source}/main.cpp)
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
    cannot_record("strip-nondeterminism not found (Debian's strip-nondeterminism; \
scripts/install-deps installs it)")
  endif()
  # (No semicolon in the program: CMake would split the argument there.)
  output_of(modules ${perl} -MFile::StripNondeterminism -MArchive::Zip
    -e "print join(',', \$INC{'File/StripNondeterminism.pm'}, \$INC{'Archive/Zip.pm'})")
  string(REPLACE "," ";" modules "${modules}")
  output_of(libraries ldd ${CPACK_VENNOCAST_CPACK})
  string(REGEX MATCHALL "/[^ \t\n]*/lib(archive|z)\\.so\\.[0-9]+" libraries "${libraries}")
  list(APPEND package_tools ${strip_nondeterminism} ${modules} ${libraries})
else()
  foreach(program tar gzip)
    find_program(path_${program} ${program} NO_CACHE)
    if(NOT path_${program})
      cannot_record("${program} not found: it packs the ${CPACK_GENERATOR} package")
    endif()
    list(APPEND package_tools "${path_${program}}")
  endforeach()
endif()

# path -> the installed package that holds it (owner_<path>), with its
# architecture where several can be installed.  dpkg knows a file by the
# path it was installed at: some by the path of a link to them, others by
# where the link leads, and with /usr merged, some by their path outside
# /usr (/bin/tar for /usr/bin/tar).  Sets `variable` to path's names: as
# given, each link on the way to the file (/usr/bin/c++, then the
# alternative, /usr/bin/g++, ...), the file itself, and for each, its path
# outside /usr where /bin, /lib or the like links into /usr.
function(names_of variable path)
  set(hops "${path}")
  set(hop "${path}")
  foreach(step RANGE 16)
    if(NOT IS_SYMLINK "${hop}")
      break()
    endif()
    file(READ_SYMLINK "${hop}" target)
    if(NOT IS_ABSOLUTE "${target}")
      cmake_path(GET hop PARENT_PATH folder)
      set(target "${folder}/${target}")
    endif()
    cmake_path(NORMAL_PATH target OUTPUT_VARIABLE hop)
    list(APPEND hops "${hop}")
  endforeach()
  file(REAL_PATH "${path}" real)
  list(APPEND hops "${real}")
  set(names)
  foreach(name IN LISTS hops)
    list(APPEND names "${name}")
    if(name MATCHES "^/usr(/[^/]+)(/.*)$")
      set(top "${CMAKE_MATCH_1}")
      set(outside "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      if(IS_SYMLINK "${top}")
        file(READ_SYMLINK "${top}" target)
        if(target STREQUAL "usr${top}")
          list(APPEND names "${outside}")
        endif()
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${variable} "${names}" PARENT_SCOPE)
endfunction()
set(paths)
foreach(path IN LISTS tools runtime shared_runtime headers package_tools)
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
# Sets `variable` to every package that holds path or a link on the way
# to it: a program that the build calls by the name of a link (c++) needs
# the link's package (g++) as well as the file's (g++-12).
function(owners variable path)
  names_of(names "${path}")
  set(found)
  foreach(name IN LISTS names)
    if(DEFINED "owner_${name}")
      list(APPEND found "${owner_${name}}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${variable} "${found}" PARENT_SCOPE)
endfunction()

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
    owners(package_names "${path}")
    if(package_names)
      list(APPEND packages ${package_names})
    else()
      list(APPEND strays "${path}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(SORT packages)
  set(field)
  if(packages)
    output_of(versions ${dpkg_query} --show "--showformat=\${Package} (= \${Version}),\n"
      ${packages})
    string(REGEX REPLACE ",$" "" versions "${versions}")
    string(REPLACE "\n" "\n " field "\n${versions}")
  endif()
  list(REMOVE_DUPLICATES strays)
  foreach(path IN LISTS strays)
    string(APPEND field "\n ${path} (in no package)")
  endforeach()
  set(${variable} "${field}" PARENT_SCOPE)
endfunction()
packages_field(toolchain ${tools} ${runtime} ${shared_runtime} ${headers})
packages_field(package_tools ${package_tools})

file(WRITE "${staged}/BUILDINFO" "Format: 1.0
Source: vennocast
Version: ${CPACK_PACKAGE_VERSION}
Package: ${CPACK_PACKAGE_FILE_NAME}
Preset: ${CPACK_VENNOCAST_BUILD}
Commit: ${commit}
Uncommitted-Changes: ${uncommitted}
Source-Date-Epoch: ${epoch}
Build-OS: ${os_PRETTY_NAME}
Build-Architecture: ${architecture}
Host: ${host}
Exe: ${CPACK_VENNOCAST_EXE}
Unsigned-Exe-SHA256: ${exe_sha256}
Toolchain:${toolchain}
Package-Tools:${package_tools}
")

# The notices: one per source package of the runtime libraries linked in,
# and which of the libraries each covers.
set(notices)
foreach(path IN LISTS runtime)
  owner(package_name "${path}")
  string(REGEX REPLACE ":.*" "" doc "${package_name}")
  set(copyright "/usr/share/doc/${doc}/copyright")
  if(NOT package_name)
    cannot_record("${path}, linked into the exe, is in no installed package: its licence \
notice is unknown")
  elseif(NOT EXISTS "${copyright}")
    cannot_record("${copyright} is missing: it holds the licence notice of ${path}, linked \
into the exe")
  endif()
  output_of(source_package ${dpkg_query} --show --showformat=\${source:Package} ${package_name})
  if(NOT source_package IN_LIST notices)
    file(MAKE_DIRECTORY "${staged}/licenses")
    file(COPY_FILE "${copyright}" "${staged}/licenses/${source_package}.txt")
    list(APPEND notices ${source_package})
  endif()
  cmake_path(GET path FILENAME library)
  list(APPEND "covers_${source_package}" "${library}")
endforeach()

# Debian's notices give a licence's text by its path on a Debian system,
# which a Windows user does not have: each text referred to goes beside
# them, byte for byte, as common/NAME.txt.  Debian links some names to a
# version of the licence (GPL to GPL-3): the README says which.
set(texts)
foreach(notice IN LISTS notices)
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
    cannot_record("${path} is missing: a notice in licenses/ refers to it (Debian's \
base-files holds it)")
  endif()
  file(MAKE_DIRECTORY "${staged}/licenses/common")
  file(COPY_FILE "${path}" "${staged}/licenses/common/${name}.txt")
  string(APPEND common "\n  common/${name}.txt")
  if(IS_SYMLINK "${path}")
    file(READ_SYMLINK "${path}" target)
    if(target MATCHES "^${name}-([0-9.]+)$")
      string(APPEND common ": version ${CMAKE_MATCH_1} (${path} links to ${target})")
    endif()
  endif()
endforeach()

set(covers)
foreach(notice IN LISTS notices)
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

include(${CMAKE_CURRENT_LIST_DIR}/package-sbom.cmake)

# Windows' own tools, Notepad on Windows 7 among them, expect CR LF: every
# text file in a zip gets it.  (The exe is the one file that is not text.)
if(CPACK_GENERATOR STREQUAL "ZIP")
  file(GLOB_RECURSE members LIST_DIRECTORIES false "${staged}/*")
  list(REMOVE_ITEM members "${staged}/${CPACK_VENNOCAST_EXE}")
  foreach(member IN LISTS members)
    file(READ "${member}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE "${member}" "${text}")
  endforeach()
endif()
