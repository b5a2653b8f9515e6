# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Run by CPack after package-record.cmake: signs the exe in the package
# when VENNOCAST_SIGN_PKCS12 names a certificate, and ends the step with the
# cause when it cannot.  The rules: docs/development.md, "Signing".  The
# variables are read here and nowhere else, and the password goes on no
# command line.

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
function(cannot_sign cause)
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
    cannot_sign("${tool} not found (Debian's ${tool}; scripts/install-deps installs it)")
  endif()
endforeach()
find_program(printenv_path printenv REQUIRED)
# CPack runs in the build folder, not where the release manager stands.
if(NOT IS_ABSOLUTE "${pkcs12}")
  cannot_sign("VENNOCAST_SIGN_PKCS12 is ${pkcs12}: give the PKCS#12 file's absolute path")
elseif(NOT EXISTS "${pkcs12}" OR IS_DIRECTORY "${pkcs12}")
  cannot_sign("VENNOCAST_SIGN_PKCS12 names ${pkcs12}, which is not a file")
endif()
# Measured, not compared: the value goes into no command that could show it.
string(LENGTH "$ENV{VENNOCAST_SIGN_PASSWORD}" password_length)
if(password_length EQUAL 0)
  cannot_sign("VENNOCAST_SIGN_PASSWORD is empty or not set: it holds the password of ${pkcs12}")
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
  cannot_sign("the password in VENNOCAST_SIGN_PASSWORD does not open ${pkcs12}")
elseif(NOT statuses STREQUAL "0;0")
  cannot_sign("${pkcs12} holds no certificate that openssl can read" "${error}")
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
  cannot_sign("openssl did not show when the certificate of ${subject} is valid" "${certificate}")
elseif(now STRGREATER until)
  cannot_sign("the certificate of ${subject} expired on ${not_after}")
elseif(now STRLESS from)
  cannot_sign("the certificate of ${subject} is not valid before ${not_before}")
elseif(NOT extended_usage MATCHES "Code Signing")
  if(extended_usage STREQUAL "")
    set(extended_usage "none given")
  endif()
  cannot_sign("the certificate of ${subject} is not for code signing (extended key usage: \
${extended_usage})")
elseif(key_usage AND NOT key_usage MATCHES "Digital Signature")
  cannot_sign("the certificate of ${subject} may not make signatures (key usage: ${key_usage})")
endif()

execute_process(
  COMMAND ${printenv_path} VENNOCAST_SIGN_PASSWORD
  COMMAND ${osslsigncode_path} sign -pkcs12 ${pkcs12} -readpass /dev/stdin -h sha256
    -n Vennocast -in ${exe} -out ${signed}
  RESULTS_VARIABLE statuses OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(NOT statuses STREQUAL "0;0")
  cannot_sign("osslsigncode could not sign it" "${error}")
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
    cannot_sign("no timestamp from the timestamp server ${timestamp_url}" "${error}")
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
