# Run by CPack once it has written the packages: puts NAME.sha256, in the
# format that `sha256sum -c` reads, beside each package NAME where CPack
# delivers it (CPACK_PACKAGE_FILES still names the copies in its work area).
set(out "${CPACK_OUTPUT_FILE_PREFIX}")
if(NOT out)
  set(out "${CPACK_PACKAGE_DIRECTORY}")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${package}" hash)
  cmake_path(GET package FILENAME name)
  file(WRITE "${out}/${name}.sha256" "${hash}  ${name}\n")
endforeach()
