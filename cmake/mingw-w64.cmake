# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

# Shared by the two Windows toolchain files: Debian's mingw-w64 cross
# compilers with the win32 thread model.  They set MINGW_TRIPLE before
# including this; the preset names the compiler's Debian package.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(_vennocast_cxx ${CMAKE_CXX_COMPILER})
if(NOT _vennocast_cxx)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} not found: install Debian's \
${VENNOCAST_TOOLCHAIN_PACKAGE} (scripts/install-deps does)")
endif()
