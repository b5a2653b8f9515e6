# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Run by CPack once it has laid out the package's files and written the
# build record (package-record.cmake), and before it zips them.  Signs the exe in the package (Authenticode, SHA-256) when the
# release manager hands over a code-signing certificate through the
# environment, as CI systems hand over secrets:
#   VENNOCAST_SIGN_PKCS12         the certificate and its key, a PKCS#12 file
#   VENNOCAST_SIGN_PASSWORD       its password
#   VENNOCAST_SIGN_TIMESTAMP_URL  an RFC 3161 timestamp server (optional)
# They are read here, when the package is made, and nowhere else, so none of
# them is in the CMake cache or in any file of the build.  The password never
# is on a command line: openssl is given the variable's name, and
# osslsigncode reads it from a pipe.  The build's own exe stays unsigned:
# the shipped one, its signature removed, is that exe byte for byte.
# Without a certificate the package is made unsigned.  A failure ends the
# package step with its cause and leaves no package behind.

set(exe "${CPACK_TEMPORARY_DIRECTORY}/${CPACK_VENNOCAST_EXE}")
set(signed "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_VENNOCAST_EXE}.signed")
set(stamped "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_VENNOCAST_EXE}.stamped")
file(REMOVE "${signed}" "${stamped}")

set(pkcs12 "$ENV{VENNOCAST_SIGN_PKCS12}")
if(pkcs12 STREQUAL "")
  message(STATUS "Not signing ${CPACK_VENNOCAST_EXE}: no certificate in VENNOCAST_SIGN_PKCS12")
  return()
endif()

# Ends the step with its cause, after what the tool said, if anything.
function(fail cause)
  file(REMOVE "${signed}" "${stamped}")
  string(STRIP "${ARGN}" said)
  if(said)
    message(NOTICE "${said}")
  endif()
  message(FATAL_ERROR "Cannot sign ${CPACK_VENNOCAST_EXE}: ${cause}")
endfunction()

foreach(tool osslsigncode openssl)
  find_program(${tool}_path ${tool})
  if(NOT ${tool}_path)
    fail("${tool} not found (Debian's ${tool}; scripts/install-deps installs it)")
  endif()
endforeach()
find_program(printenv_path printenv REQUIRED)
# CPack runs in the build folder, not where the release manager stands.
if(NOT IS_ABSOLUTE "${pkcs12}")
  fail("VENNOCAST_SIGN_PKCS12 is ${pkcs12}: give the PKCS#12 file's absolute path")
elseif(NOT EXISTS "${pkcs12}" OR IS_DIRECTORY "${pkcs12}")
  fail("VENNOCAST_SIGN_PKCS12 names ${pkcs12}, which is not a file")
endif()
# Measured, not compared: the value goes into no command that could show it.
string(LENGTH "$ENV{VENNOCAST_SIGN_PASSWORD}" password_length)
if(password_length EQUAL 0)
  fail("VENNOCAST_SIGN_PASSWORD is empty or not set: it holds the password of ${pkcs12}")
endif()

# The signer's certificate, read with openssl, which names the causes that
# osslsigncode lumps together.  Files exported by older tools need OpenSSL's
# legacy algorithms.
set(read_certificate ${openssl_path} pkcs12 -in ${pkcs12} -nokeys -clcerts
  -passin env:VENNOCAST_SIGN_PASSWORD)
set(show_certificate ${openssl_path} x509 -noout -subject -dateopt iso_8601 -startdate -enddate
  -ext extendedKeyUsage,keyUsage)
foreach(legacy "" -legacy)
  execute_process(COMMAND ${read_certificate} ${legacy} COMMAND ${show_certificate}
    RESULTS_VARIABLE statuses OUTPUT_VARIABLE certificate ERROR_VARIABLE error)
  if(statuses STREQUAL "0;0" OR error MATCHES "invalid password")
    break()
  endif()
endforeach()
if(error MATCHES "invalid password")
  fail("the password in VENNOCAST_SIGN_PASSWORD does not open ${pkcs12}")
elseif(NOT statuses STREQUAL "0;0")
  fail("${pkcs12} holds no certificate that openssl can read" "${error}")
endif()

string(REGEX MATCH "subject=([^\n]*)" _ "${certificate}")
set(subject "${CMAKE_MATCH_1}")
string(REGEX MATCH "notBefore=([^\n]*)" _ "${certificate}")
set(not_before "${CMAKE_MATCH_1}")
string(REGEX MATCH "notAfter=([^\n]*)" _ "${certificate}")
set(not_after "${CMAKE_MATCH_1}")
string(REGEX MATCH "Extended Key Usage:[^\n]*\n *([^\n]*)" _ "${certificate}")
set(extended_usage "${CMAKE_MATCH_1}")
string(REGEX MATCH "X509v3 Key Usage:[^\n]*\n *([^\n]*)" _ "${certificate}")
set(key_usage "${CMAKE_MATCH_1}")
# ISO 8601 times as digits only compare as numbers do.
string(TIMESTAMP now "%Y%m%d%H%M%S" UTC)
string(REGEX REPLACE "[^0-9]" "" from "${not_before}")
string(REGEX REPLACE "[^0-9]" "" until "${not_after}")
if(NOT from OR NOT until)
  fail("openssl did not show when the certificate of ${subject} is valid" "${certificate}")
elseif(now STRGREATER until)
  fail("the certificate of ${subject} expired on ${not_after}")
elseif(now STRLESS from)
  fail("the certificate of ${subject} is not valid before ${not_before}")
elseif(NOT extended_usage MATCHES "Code Signing")
  if(extended_usage STREQUAL "")
    set(extended_usage "none given")
  endif()
  fail("the certificate of ${subject} is not for code signing (extended key usage: ${extended_usage})")
elseif(key_usage AND NOT key_usage MATCHES "Digital Signature")
  fail("the certificate of ${subject} may not make signatures (key usage: ${key_usage})")
endif()

execute_process(
  COMMAND ${printenv_path} VENNOCAST_SIGN_PASSWORD
  COMMAND ${osslsigncode_path} sign -pkcs12 ${pkcs12} -readpass /dev/stdin -h sha256
    -n Vennocast -in ${exe} -out ${signed}
  RESULTS_VARIABLE statuses OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(NOT statuses STREQUAL "0;0")
  fail("osslsigncode could not sign it" "${error}")
endif()

# The timestamp comes in a step of its own, so that a failure names the server.
set(timestamp_url "$ENV{VENNOCAST_SIGN_TIMESTAMP_URL}")
if(timestamp_url STREQUAL "")
  set(result ${signed})
  set(timestamped "with no timestamp (no VENNOCAST_SIGN_TIMESTAMP_URL)")
else()
  execute_process(
    COMMAND ${osslsigncode_path} add -ts ${timestamp_url} -h sha256 -in ${signed} -out ${stamped}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    fail("no timestamp from the timestamp server ${timestamp_url}" "${error}")
  endif()
  set(result ${stamped})
  set(timestamped "timestamped by ${timestamp_url}")
endif()
# The signed exe keeps the mode that the install step gave the exe.
file(CHMOD ${result} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
file(RENAME ${result} ${exe})
file(REMOVE "${signed}")
message(STATUS "Signed ${CPACK_VENNOCAST_EXE} as ${subject}, ${timestamped}")
