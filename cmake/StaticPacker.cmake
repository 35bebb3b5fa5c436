# vorlan-pack as one file that runs on any x86-64 Linux: linked statically
# against glibc, libstdc++, libdeflate and zstd (VORLAN_STATIC_PACKER, which
# `./dev release` turns on). Included after StaticLauncher.cmake, whose
# zstd source it reuses when that was fetched.
#
# Defines:
#   vorlan_zstd_compressor   zstd's compressor with worker threads, built
#                            from source; programs link it ahead of Debian's
#                            libzstd.a (VORLAN_PROGRAM_ZSTD)
#
# Debian's libzstd.a is built without worker threads, and the packer always
# compresses in the library's multithreaded mode (its output depends on
# that). So the compressor and the thread pool it runs on are compiled here
# from zstd's source with ZSTD_MULTITHREAD, and linked ahead of Debian's
# libzstd.a, which supplies everything else. The decoder that `verify`,
# `list` and `extract` run on untrusted files stays the installed library's
# own, security fixes included, the same as the dynamic packer's.

# The version the installed zstd.h declares, as MAJOR.MINOR.RELEASE.
function(vorlan_zstd_header_version out_var header)
  file(STRINGS ${header} lines REGEX "^#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) +[0-9]+")
  set(parts)
  foreach(part MAJOR MINOR RELEASE)
    foreach(line IN LISTS lines)
      if(line MATCHES "ZSTD_VERSION_${part} +([0-9]+)")
        list(APPEND parts ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(JOIN parts "." version)
  set(${out_var} "${version}" PARENT_SCOPE)
endfunction()

# The compressor need not come from the installed Debian revision, only from
# the same upstream version: the launcher's source when it was fetched, else
# another revision of that version that apt can fetch (a security update's
# source is not always on the mirror; its fixes so far were the decoder's,
# which stays Debian's build).
set(packer_zstd_source ${zstd_source_dir})
if(NOT packer_zstd_source)
  vorlan_installed_zstd(zstd_package zstd_version)
  if(zstd_package)
    string(REGEX REPLACE "-[^-]*$" "" zstd_upstream ${zstd_version})
    execute_process(COMMAND apt-cache showsrc ${zstd_package}
                    OUTPUT_VARIABLE showsrc ERROR_QUIET)
    string(REGEX MATCHALL "\nVersion: [^\n]+" candidates "\n${showsrc}")
    list(REVERSE candidates)
    foreach(candidate IN LISTS candidates)
      string(REGEX REPLACE "^\nVersion: " "" candidate "${candidate}")
      string(REGEX REPLACE "-[^-]*$" "" candidate_upstream ${candidate})
      if(candidate STREQUAL zstd_version OR NOT candidate_upstream STREQUAL zstd_upstream)
        continue()
      endif()
      vorlan_fetch_zstd_source(packer_zstd_source ${zstd_package} ${candidate})
      if(packer_zstd_source)
        message(STATUS "Static packer: zstd's compressor from ${zstd_package} ${candidate} "
                       "(the installed ${zstd_version} has no source here)")
        break()
      endif()
    endforeach()
  endif()
endif()
if(NOT packer_zstd_source)
  message(FATAL_ERROR
    "the static packer needs zstd's source to build its multithreaded compressor "
    "(a deb-src entry and dpkg-dev, which ./dev adds, or -DVORLAN_ZSTD_SOURCE_DIR)")
endif()
vorlan_zstd_header_version(installed_zstd ${ZSTD_INCLUDE_DIR}/zstd.h)
vorlan_zstd_header_version(source_zstd ${packer_zstd_source}/lib/zstd.h)
if(NOT installed_zstd STREQUAL source_zstd)
  message(FATAL_ERROR "zstd's source in ${packer_zstd_source} is version ${source_zstd}, "
                      "the installed library ${installed_zstd}: their objects do not mix")
endif()

file(GLOB zstd_compressor_sources
  ${packer_zstd_source}/lib/compress/*.c
  ${packer_zstd_source}/lib/common/pool.c
  ${packer_zstd_source}/lib/common/threading.c)
add_library(vorlan_zstd_compressor STATIC ${zstd_compressor_sources})
# Not this project's warnings: the code is Zstandard's. -O3 is its own
# default.
set_target_properties(vorlan_zstd_compressor PROPERTIES
  COMPILE_OPTIONS "" POSITION_INDEPENDENT_CODE ON)
target_compile_options(vorlan_zstd_compressor PRIVATE -O3 -pthread)
target_compile_definitions(vorlan_zstd_compressor PRIVATE ZSTD_MULTITHREAD)
message(STATUS "Static packer: zstd ${source_zstd}, compressor with worker threads from "
               "${packer_zstd_source}, the rest from ${ZSTD_STATIC}")
