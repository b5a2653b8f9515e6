# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Included by package-record.cmake: writes vennocast.spdx.json, the
# package's bill of materials in SPDX 2.3, from the same dpkg-query facts
# as BUILDINFO.  What it holds: docs/development.md, "Bill of materials".

# The licence of what each Debian source package links into the program,
# as an SPDX expression.  LicenseRef-SOURCE-NAME stands for a licence that
# the SPDX list lacks: the paragraph "License: NAME" of that source
# package's Debian copyright file (its notice in licenses/) gives its text.
set(spdx_license_gcc-12 "GPL-3.0-or-later WITH GCC-exception-3.1")
set(spdx_license_gcc-mingw-w64 "GPL-3.0-or-later WITH GCC-exception-3.1")
# The C runtime's start-up code, its printf and strtod (gdtoa), and the
# rest of the runtime library.
set(spdx_license_mingw-w64 "ZPL-2.1 AND LicenseRef-mingw-w64-public-domain \
AND LicenseRef-mingw-w64-Lucent AND LicenseRef-mingw-w64-David-Gay \
AND LicenseRef-mingw-w64-Keith-Marshall")
# The library; its start-up files, linked into every program, also carry
# an exception that lets them be linked into any program.
set(spdx_license_glibc "LGPL-2.1-or-later")

# Sets `variable` to `text` as a JSON string.
function(json variable text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${variable} "\"${text}\"" PARENT_SCOPE)
endfunction()

# A package URL's name or version: '+' and ':' percent-encoded.
function(purl_part variable text)
  string(REPLACE "+" "%2B" text "${text}")
  string(REPLACE ":" "%3A" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# The Debian packages that hold the libraries, and what each gives.
set(libraries)
foreach(link STATIC_LINK DYNAMIC_LINK)
  if(link STREQUAL "STATIC_LINK")
    set(paths ${runtime})
  else()
    set(paths ${shared_runtime})
  endif()
  foreach(path IN LISTS paths)
    owner(deb "${path}")
    if(NOT deb)
      cannot_record("${path}, which the exe is linked with, is in no installed package")
    endif()
    list(APPEND libraries "${deb}")
    cmake_path(GET path FILENAME name)
    list(APPEND "files_${deb}" "${name}")
    set("link_${deb}" "${link}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES libraries)
list(SORT libraries)

file(STRINGS "${source}/LICENSE" copyright REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\([cC]\\) [0-9, -]+ " "" holder "${copyright}")
json(copyright_json "${copyright}")
json(holder_json "Organization: ${holder}")
json(exe_json "${CPACK_VENNOCAST_EXE}")
set(packages "
    {
      \"SPDXID\": \"SPDXRef-vennocast\",
      \"name\": \"vennocast\",
      \"versionInfo\": \"${CPACK_PACKAGE_VERSION}\",
      \"packageFileName\": ${exe_json},
      \"supplier\": ${holder_json},
      \"downloadLocation\": \"NOASSERTION\",
      \"filesAnalyzed\": false,
      \"checksums\": [
        {
          \"algorithm\": \"SHA256\",
          \"checksumValue\": \"${exe_sha256}\"
        }
      ],
      \"licenseConcluded\": \"MIT\",
      \"licenseDeclared\": \"MIT\",
      \"copyrightText\": ${copyright_json},
      \"comment\": \"The checksum is that of the program as built, before it is signed: \
BUILDINFO's Unsigned-Exe-SHA256.\",
      \"primaryPackagePurpose\": \"APPLICATION\"
    }")
set(relationships "
    {
      \"spdxElementId\": \"SPDXRef-DOCUMENT\",
      \"relationshipType\": \"DESCRIBES\",
      \"relatedSpdxElement\": \"SPDXRef-vennocast\"
    }")
set(license_refs)
foreach(deb IN LISTS libraries)
  output_of(facts ${dpkg_query} --show
    "--showformat=\${Package}\n\${Version}\n\${Architecture}\n\${source:Package}\n\${Maintainer}"
    ${deb})
  string(REPLACE ";" "," facts "${facts}")
  string(REPLACE "\n" ";" facts "${facts}")
  list(GET facts 0 name)
  list(GET facts 1 version)
  list(GET facts 2 deb_architecture)
  list(GET facts 3 source_package)
  list(GET facts 4 maintainer)
  if(NOT DEFINED "spdx_license_${source_package}")
    cannot_record("no SPDX licence is known for the Debian source package ${source_package}, \
which ${deb} comes from: cmake/package-sbom.cmake names one for each")
  endif()
  set(license "${spdx_license_${source_package}}")
  string(REGEX MATCHALL "LicenseRef-[A-Za-z0-9.-]+" refs "${license}")
  list(APPEND license_refs ${refs})
  # A maintainer that is a team is an organisation, else a person.
  string(REGEX REPLACE " *<(.*)>$" " (\\1)" supplier "${maintainer}")
  if(maintainer MATCHES "Maintainers|Team|Group|Project")
    json(supplier "Organization: ${supplier}")
  else()
    json(supplier "Person: ${supplier}")
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9.-]" "-" id "SPDXRef-deb-${name}-${deb_architecture}")
  purl_part(purl_name "${name}")
  purl_part(purl_version "${version}")
  list(JOIN "files_${deb}" ", " files)
  if(link_${deb} STREQUAL "STATIC_LINK")
    set(how "Linked into ${CPACK_VENNOCAST_EXE}")
  else()
    set(how "Loaded by ${CPACK_VENNOCAST_EXE} at run time")
  endif()
  json(comment "${how}: ${files}.")
  json(name_json "${name}")
  json(version_json "${version}")
  json(source_info "built from the Debian source package ${source_package}")
  string(APPEND packages ",
    {
      \"SPDXID\": \"${id}\",
      \"name\": ${name_json},
      \"versionInfo\": ${version_json},
      \"supplier\": ${supplier},
      \"downloadLocation\": \"NOASSERTION\",
      \"filesAnalyzed\": false,
      \"sourceInfo\": ${source_info},
      \"licenseConcluded\": \"${license}\",
      \"licenseDeclared\": \"${license}\",
      \"copyrightText\": \"NOASSERTION\",
      \"comment\": ${comment},
      \"externalRefs\": [
        {
          \"referenceCategory\": \"PACKAGE-MANAGER\",
          \"referenceType\": \"purl\",
          \"referenceLocator\": \"pkg:deb/${os_ID}/${purl_name}@${purl_version}?arch=\
${deb_architecture}&distro=${os_VERSION_CODENAME}\"
        }
      ],
      \"primaryPackagePurpose\": \"LIBRARY\"
    }")
  string(APPEND relationships ",
    {
      \"spdxElementId\": \"SPDXRef-vennocast\",
      \"relationshipType\": \"${link_${deb}}\",
      \"relatedSpdxElement\": \"${id}\"
    }")
endforeach()

# The text of each LicenseRef-SOURCE-NAME: the DEP-5 paragraph "License:
# NAME" of the notice, its lines unindented and " ." as an empty line.
list(REMOVE_DUPLICATES license_refs)
list(SORT license_refs)
set(extracted)
foreach(ref IN LISTS license_refs)
  set(found)
  foreach(notice IN LISTS notices)
    if(ref MATCHES "^LicenseRef-${notice}-(.+)$")
      set(found "${notice}")
      set(paragraph "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT found)
    cannot_record("${ref} names no notice in licenses/")
  endif()
  file(READ "${staged}/licenses/${found}.txt" text)
  string(REPLACE "." "\\." pattern "${paragraph}")
  if(text MATCHES "\nLicense: ${pattern}\n(( [^\n]*\n)+)")
    set(text "\n${CMAKE_MATCH_1}")
    foreach(twice 1 2) # a separator line eats the line end that the next one starts with
      string(REGEX REPLACE "\n \\.\n" "\n\n" text "${text}")
    endforeach()
    string(REPLACE "\n " "\n" text "${text}")
    string(STRIP "${text}" text)
  elseif(text MATCHES "\nLicense: ${pattern}\n")
    set(text "The licence that licenses/${found}.txt names \"${paragraph}\", which it gives \
no text of its own: the files that it names are under no copyright.")
  else()
    cannot_record("licenses/${found}.txt has no paragraph \"License: ${paragraph}\" for ${ref}")
  endif()
  json(text "${text}")
  json(ref_name "${paragraph}, as the Debian copyright file of ${found} gives it")
  if(extracted)
    string(APPEND extracted ",")
  endif()
  string(APPEND extracted "
    {
      \"licenseId\": \"${ref}\",
      \"name\": ${ref_name},
      \"extractedText\": ${text}
    }")
endforeach()
if(extracted)
  set(extracted ",
  \"hasExtractedLicensingInfos\": [${extracted}
  ]")
endif()

# The time stamp is the package's; the namespace, a name-based UUID of the
# contents that the document describes, is unique to them and the same for
# every build of them.
set(keep_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP created "%Y-%m-%dT%H:%M:%SZ" UTC)
if(keep_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${keep_epoch}")
endif()
file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE "${staged}" "${staged}/*")
list(SORT members)
set(contents)
foreach(member IN LISTS members)
  file(SHA256 "${staged}/${member}" hash)
  string(APPEND contents "${hash}  ${member}\n")
endforeach()
string(SHA256 contents "${contents}")
# The namespace UUID of URLs (RFC 4122), which a name of this form is not.
string(UUID uuid NAMESPACE 6ba7b811-9dad-11d1-80b4-00c04fd430c8
  NAME "vennocast-package:${contents}" TYPE SHA1)

set(sbom "{
  \"spdxVersion\": \"SPDX-2.3\",
  \"dataLicense\": \"CC0-1.0\",
  \"SPDXID\": \"SPDXRef-DOCUMENT\",
  \"name\": \"${CPACK_PACKAGE_FILE_NAME}\",
  \"documentNamespace\": \"urn:uuid:${uuid}\",
  \"creationInfo\": {
    \"created\": \"${created}\",
    \"creators\": [
      ${holder_json},
      \"Tool: CMake-${CMAKE_VERSION}\"
    ]
  },
  \"packages\": [${packages}
  ],
  \"relationships\": [${relationships}
  ]${extracted}
}
")
string(JSON valid ERROR_VARIABLE invalid GET "${sbom}" spdxVersion)
if(invalid)
  cannot_record("the bill of materials is not valid JSON: ${invalid}")
endif()
file(WRITE "${staged}/vennocast.spdx.json" "${sbom}")
