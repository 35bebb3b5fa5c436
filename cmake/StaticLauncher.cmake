# The launcher inside every packed executable, built as a static program
# against musl, so that it needs nothing from the machine it runs on but the
# kernel: no dynamic loader, no C library of a particular version.
#
# Defines:
#   vorlan_launcher_static       the launcher's modules and main, compiled
#                                against musl's headers
#   vorlan_zstd_decoder          the Zstandard decoder, from Debian's source
#                                package (when it can be had, see below)
#   vorlan_add_static_program()  a small C program linked the launcher's way
#   VORLAN_STATIC_LAUNCHER_PARTS archives and objects the launcher archive is
#                                merged from
#   VORLAN_STATIC_LINK_FLAGS     flags a packed executable is linked with
#   VORLAN_ZSTD_SOURCE_USED      the Zstandard source tree the decoder was
#                                built from; empty: Debian's libzstd.a
#
# Takes VORLAN_MUSL_TRIPLET, the architecture's musl (cmake/Architectures.cmake),
# and ZSTD_STATIC, DEFLATE_STATIC and their include directories for it. A
# launcher for another architecture is this file again, in a build of
# cmake/launcher by that architecture's cross compiler.
#
# Everything a link needs is merged into the launcher archive, musl's C
# library and start-up object included, so the packer only needs a compiler
# driver and a linker on the machine that packs, not musl.

set(musl_triplet ${VORLAN_MUSL_TRIPLET})
find_path(VORLAN_MUSL_INCLUDE_DIR stdio.h PATHS /usr/include/${musl_triplet} NO_DEFAULT_PATH)
find_file(VORLAN_MUSL_LIBC libc.a PATHS /usr/lib/${musl_triplet} NO_DEFAULT_PATH)
# rcrt1.o relocates the program itself before anything else runs: the start
# of a static position-independent executable.
find_file(VORLAN_MUSL_START rcrt1.o PATHS /usr/lib/${musl_triplet} NO_DEFAULT_PATH)
if(NOT VORLAN_MUSL_INCLUDE_DIR OR NOT VORLAN_MUSL_LIBC OR NOT VORLAN_MUSL_START)
  message(FATAL_ERROR "musl not found (Debian: apt-get install musl-tools); "
                      "the static launcher is built against it")
endif()

# The compiler's runtime: aarch64's long double is 128 bits wide, and the
# arithmetic musl's printf does on it lives there. Where nothing needs it
# (x86-64), the link takes nothing from it.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE VORLAN_COMPILER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)

# The compiler's own headers (stddef.h, x86intrin.h, ...) stay visible; the
# C library's come from musl.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE compiler_include_dir OUTPUT_STRIP_TRAILING_WHITESPACE)

# --- The Zstandard decoder. ---
# Debian's static libzstd holds the encoder, the dictionary builder and the
# decoders of legacy formats, all pulled in by the decoder's one object, and
# was compiled for glibc. The launcher decodes one current frame, so it builds
# only lib/common and lib/decompress from the source package of the very
# version installed (Debian's patches applied), fetched once per build tree
# with `apt-get source` (./dev adds the deb-src entry this needs).
# VORLAN_ZSTD_SOURCE_DIR names a source tree to use instead. Should neither
# be available, the launcher links Debian's libzstd.a: its decoder asks the
# C library only for malloc, calloc, free and mem*, which musl has alike, so
# it runs the same, but the stub is larger.
set(VORLAN_ZSTD_SOURCE_DIR "" CACHE PATH
    "Zstandard source tree the launcher's decoder is built from (empty: fetch Debian's)")

# The source package and version of the installed libzstd-dev, into
# out_package and out_version (empty when dpkg cannot tell).
function(vorlan_installed_zstd out_package out_version)
  execute_process(
    COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version}" libzstd-dev:${VORLAN_HOST_DEBIAN}
    OUTPUT_VARIABLE installed RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT installed MATCHES "^([^ ]+) ([^ ]+)$")
    message(WARNING "cannot tell which libzstd-dev is installed; not fetching its source")
    set(${out_package} "" PARENT_SCOPE)
    set(${out_version} "" PARENT_SCOPE)
    return()
  endif()
  set(${out_package} ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${out_version} ${CMAKE_MATCH_2} PARENT_SCOPE)
endfunction()

# Fetches the source of package at exactly version (once per build tree)
# and sets out_var to its top directory; leaves it unset and sets
# out_var_ERROR to apt's words when it cannot be had.
function(vorlan_fetch_zstd_source out_var package version)
  set(directory ${CMAKE_BINARY_DIR}/zstd-source/${version})
  file(GLOB found LIST_DIRECTORIES true "${directory}/${package}-*/lib/zstd.h")
  if(NOT found)
    message(STATUS "Fetching the source of ${package} ${version}")
    file(REMOVE_RECURSE ${directory})
    file(MAKE_DIRECTORY ${directory})
    execute_process(
      COMMAND apt-get source --only-source -qq "${package}=${version}"
      WORKING_DIRECTORY ${directory}
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    file(GLOB found LIST_DIRECTORIES true "${directory}/${package}-*/lib/zstd.h")
    if(NOT status EQUAL 0 OR NOT found)
      set(${out_var}_ERROR "${output}" PARENT_SCOPE)
      return()
    endif()
  endif()
  list(GET found 0 header)
  get_filename_component(lib_dir ${header} DIRECTORY)
  get_filename_component(source_dir ${lib_dir} DIRECTORY)
  set(${out_var} ${source_dir} PARENT_SCOPE)
endfunction()

# Every architecture's decoder comes from the same choice: a build for
# another architecture is handed this one's (VORLAN_ZSTD_FETCH off).
set(VORLAN_ZSTD_FETCH ON CACHE BOOL "Fetch Debian's zstd source when VORLAN_ZSTD_SOURCE_DIR is empty")
set(zstd_source_dir ${VORLAN_ZSTD_SOURCE_DIR})
if(NOT zstd_source_dir AND VORLAN_ZSTD_FETCH)
  vorlan_installed_zstd(zstd_package zstd_version)
  if(zstd_package)
    # The exact installed version only: an older one could lack a fix that
    # the installed library has.
    vorlan_fetch_zstd_source(zstd_source_dir ${zstd_package} ${zstd_version})
    if(NOT zstd_source_dir)
      message(WARNING
        "could not fetch the source of ${zstd_package} ${zstd_version} (it needs a deb-src "
        "entry and dpkg-dev; ./dev adds both): the launcher links Debian's libzstd.a "
        "and its stub is larger.\n${zstd_source_dir_ERROR}")
    endif()
  endif()
endif()

# The launcher's headers from other libraries, copied beside one another:
# the compile below sees no system include directory, whose C headers are
# glibc's.
set(launcher_include_dir ${CMAKE_BINARY_DIR}/launcher-include)
if(zstd_source_dir)
  set(zstd_header_dir ${zstd_source_dir}/lib)
else()
  set(zstd_header_dir ${ZSTD_INCLUDE_DIR})
endif()
foreach(header ${zstd_header_dir}/zstd.h ${zstd_header_dir}/zstd_errors.h
               ${DEFLATE_INCLUDE_DIR}/libdeflate.h)
  get_filename_component(header_name ${header} NAME)
  configure_file(${header} ${launcher_include_dir}/${header_name} COPYONLY)
endforeach()

# Fixed, whatever the build type: this code ships inside every packed
# executable. Position-independent for a static PIE; no unwind tables, as
# nothing in it throws or walks the stack; one section per function so the
# link drops what no start reaches.
set(musl_compile_options
  -nostdinc "SHELL:-isystem ${VORLAN_MUSL_INCLUDE_DIR}" "SHELL:-isystem ${compiler_include_dir}"
  -O2 -g0 -fPIE -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections)

if(zstd_source_dir)
  enable_language(ASM)
  # Decoder only: no encoder, no dictionary builder, no legacy formats (the
  # packer writes current frames). The amd64 Huffman decoder and the
  # run-time choice of BMI2 code stay, as they set the decoding speed.
  file(GLOB zstd_decoder_sources
    ${zstd_source_dir}/lib/common/*.c
    ${zstd_source_dir}/lib/decompress/*.c
    ${zstd_source_dir}/lib/decompress/*.S)
  add_library(vorlan_zstd_decoder STATIC ${zstd_decoder_sources})
  # Not this project's warnings: the code is Zstandard's.
  set_target_properties(vorlan_zstd_decoder PROPERTIES COMPILE_OPTIONS "")
  target_compile_options(vorlan_zstd_decoder PRIVATE ${musl_compile_options})
  target_compile_definitions(vorlan_zstd_decoder PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0)
  set(zstd_archive $<TARGET_FILE:vorlan_zstd_decoder>)
  set(zstd_dependency vorlan_zstd_decoder)
  set(VORLAN_ZSTD_DECODER "built from ${zstd_source_dir}")
else()
  set(zstd_archive ${ZSTD_STATIC})
  set(zstd_dependency ${ZSTD_STATIC})
  set(VORLAN_ZSTD_DECODER "Debian's ${ZSTD_STATIC}")
endif()
set(VORLAN_ZSTD_SOURCE_USED "${zstd_source_dir}")
message(STATUS "Static launcher: musl (${musl_triplet}), decoder ${VORLAN_ZSTD_DECODER}")

# The launcher's modules once more, against musl. They include only C
# headers and need nothing of the C++ runtime: the link below has no
# libstdc++ and would fail on any symbol of it.
add_library(vorlan_launcher_static STATIC
  ${VORLAN_MAIN_SOURCES}
  ${VORLAN_LAUNCHER_SOURCES})
target_include_directories(vorlan_launcher_static PRIVATE ${VORLAN_SOURCE_DIR}/src ${launcher_include_dir})
target_compile_options(vorlan_launcher_static PRIVATE
  ${musl_compile_options} -fno-exceptions -fno-rtti -fno-threadsafe-statics)

set(VORLAN_STATIC_LAUNCHER_PARTS
  $<TARGET_FILE:vorlan_launcher_static> ${zstd_archive} ${DEFLATE_STATIC} ${VORLAN_MUSL_LIBC}
  ${VORLAN_COMPILER_RUNTIME})
set(VORLAN_STATIC_LAUNCHER_DEPENDS vorlan_launcher_static ${zstd_dependency}
    ${DEFLATE_STATIC} ${VORLAN_MUSL_LIBC} ${VORLAN_MUSL_START})

# -nostdlib: every library is in the archive. _start lives there too, so it
# has to be asked for. Symbols are stripped from what ships; the sections
# tools find the attached data by stay.
set(VORLAN_STATIC_LINK_FLAGS
  -static-pie -nostdlib -Wl,--undefined=_start -Wl,--gc-sections -Wl,--strip-all)

# vorlan_add_static_program(<name> <C source>): a program built and linked
# the way the launcher is (musl, static PIE), for tests and benchmarks that
# must compare with it or need a program without dependencies.
function(vorlan_add_static_program name source)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${musl_compile_options})
  target_link_options(${name} PRIVATE ${VORLAN_STATIC_LINK_FLAGS})
  target_link_libraries(${name} PRIVATE ${VORLAN_MUSL_START} ${VORLAN_MUSL_LIBC} ${VORLAN_COMPILER_RUNTIME})
endfunction()
