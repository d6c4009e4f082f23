# A CMake toolchain for Debian's multiarch cross toolchain (crossbuild-essential-<arch>; see
# scripts/cross_setup). SPEECH_CROSS_TRIPLET, a cache variable or from the environment, is the
# target's GNU triplet (aarch64-linux-gnu for arm64). There is no separate sysroot: the target's
# libraries are its :<arch> packages under /usr/lib/<triplet>, found through
# CMAKE_LIBRARY_ARCHITECTURE and the triplet's own pkg-config. What the build produces runs under
# qemu-user, started by name (nothing is registered with binfmt_misc): test discovery, ctest, and
# the programs the tests start (CMAKE_CROSSCOMPILING_EMULATOR).
if(NOT SPEECH_CROSS_TRIPLET)
  set(SPEECH_CROSS_TRIPLET "$ENV{SPEECH_CROSS_TRIPLET}")
endif()
if(NOT SPEECH_CROSS_TRIPLET)
  message(FATAL_ERROR "cmake/cross.cmake needs SPEECH_CROSS_TRIPLET, the target's GNU triplet (aarch64-linux-gnu)")
endif()
# The compiler checks' projects read this file again and need the triplet too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SPEECH_CROSS_TRIPLET)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${SPEECH_CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${SPEECH_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SPEECH_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SPEECH_CROSS_TRIPLET})
# Reads the target's .pc files (/usr/lib/<triplet>/pkgconfig, then /usr/share/pkgconfig).
set(PKG_CONFIG_EXECUTABLE /usr/bin/${SPEECH_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config of the target")

# qemu-user names most emulators after the triplet's CPU; the rest are mapped here.
set(speech_qemu_cpu ${CMAKE_SYSTEM_PROCESSOR})
if(speech_qemu_cpu STREQUAL "powerpc64le")
  set(speech_qemu_cpu ppc64le)
elseif(speech_qemu_cpu MATCHES "^i[3-6]86$")
  set(speech_qemu_cpu i386)
endif()
find_program(SPEECH_CROSS_EMULATOR qemu-${speech_qemu_cpu} DOC "qemu-user's emulator for the target (package qemu-user)")
if(NOT SPEECH_CROSS_EMULATOR)
  message(FATAL_ERROR "qemu-${speech_qemu_cpu} not found: scripts/cross_setup <arch> test installs qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${SPEECH_CROSS_EMULATOR})
