# A toolchain file for building vorlan for another architecture of the
# table (cmake/Architectures.cmake), named by VORLAN_TARGET_ARCHITECTURE,
# with Debian's cross compiler and the architecture's libraries from
# Debian's multiarch directories. Programs the build runs of its own (the
# prebuilt launcher's linking step) run through binfmt_misc's emulator.
include(${CMAKE_CURRENT_LIST_DIR}/Architectures.cmake)
# The compiler checks' own builds read this file too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORLAN_TARGET_ARCHITECTURE)
if(NOT VORLAN_TARGET_ARCHITECTURE)
  message(FATAL_ERROR "cmake/Cross.cmake needs VORLAN_TARGET_ARCHITECTURE (e.g. aarch64)")
endif()
vorlan_architecture(target ${VORLAN_TARGET_ARCHITECTURE})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${target_PROCESSOR})
set(CMAKE_C_COMPILER ${target_GNU}-gcc)
set(CMAKE_CXX_COMPILER ${target_GNU}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${target_GNU})
# Libraries and headers of the target's Debian architecture only; programs
# (the compilers, ar) of this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
