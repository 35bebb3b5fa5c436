# vorlan_add_launcher(NAME <target> DIRECTORY <dir> MAIN <relative path>
#                     [TARGET_SPEC <text>...] [VERSION <text>]
#                     [APP_NAME <name>] [KEEP_BUILDS <count or all>]
#                     [OUTPUT <path>] [LEVEL <1..22>] [ARCH <architecture>]
#                     [LINK_WITH_COMPILER] [CROSS_CXX <compiler driver>])
#
# Adds the target NAME, built by default, which packs DIRECTORY into a
# launcher executable running MAIN. The executable is OUTPUT (default
# <current binary dir>/bin/NAME; relative to the current binary dir) and is
# repacked whenever a file below DIRECTORY changes, appears or disappears.
# Its path is the target's VORLAN_OUTPUT property. TARGET_SPEC, VERSION,
# APP_NAME and KEEP_BUILDS are vorlan-pack's --target-spec (one per text, tried
# in order), --app-version, --name and --keep-builds. vorlan-pack writes the
# executable from the launcher it carries; with LINK_WITH_COMPILER it links
# the installed launcher archive with a C++ compiler driver (c++ or $CXX)
# at build time instead. ARCH is --arch (x86-64, aarch64 or a spelling of
# either; default: MAIN's own when it is an ELF program). CROSS_CXX, or the
# variable VORLAN_CROSS_CXX, names the compiler driver LINK_WITH_COMPILER
# uses for an architecture other than the packer's.
function(vorlan_add_launcher)
  cmake_parse_arguments(PARSE_ARGV 0 arg "LINK_WITH_COMPILER"
                        "NAME;DIRECTORY;MAIN;VERSION;APP_NAME;KEEP_BUILDS;OUTPUT;LEVEL;ARCH;CROSS_CXX" "TARGET_SPEC")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vorlan_add_launcher: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required NAME DIRECTORY MAIN)
    if(NOT arg_${required})
      message(FATAL_ERROR "vorlan_add_launcher: ${required} is required")
    endif()
  endforeach()

  get_filename_component(directory "${arg_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${directory}")
    message(FATAL_ERROR "vorlan_add_launcher: DIRECTORY '${directory}' is not a directory")
  endif()
  # Not <binary dir>/NAME: Ninja names the target's own phony rule so, and a
  # file of that name would have two rules.
  set(output "${CMAKE_CURRENT_BINARY_DIR}/bin/${arg_NAME}")
  if(arg_OUTPUT)
    get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  get_filename_component(output_directory "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${output_directory}")

  # CONFIGURE_DEPENDS globs again at every build, so added and removed files
  # are noticed too. Links are carried as links and may dangle, so they are
  # no files a build tool could check.
  file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${directory}/*")
  set(inputs)
  foreach(path IN LISTS found)
    if(NOT IS_SYMLINK "${path}")
      list(APPEND inputs "${path}")
    endif()
  endforeach()

  set(options)
  foreach(spec IN LISTS arg_TARGET_SPEC)
    list(APPEND options --target-spec "${spec}")
  endforeach()
  if(DEFINED arg_APP_NAME)
    list(APPEND options --name "${arg_APP_NAME}")
  endif()
  if(DEFINED arg_KEEP_BUILDS)
    list(APPEND options --keep-builds "${arg_KEEP_BUILDS}")
  endif()
  if(DEFINED arg_VERSION)
    list(APPEND options --app-version "${arg_VERSION}")
  endif()
  if(DEFINED arg_LEVEL)
    list(APPEND options --level "${arg_LEVEL}")
  endif()
  if(DEFINED arg_ARCH)
    list(APPEND options --arch "${arg_ARCH}")
  endif()
  if(arg_LINK_WITH_COMPILER)
    list(APPEND options --link-with-compiler)
  endif()
  set(environment)
  if(NOT DEFINED arg_CROSS_CXX AND DEFINED VORLAN_CROSS_CXX)
    set(arg_CROSS_CXX "${VORLAN_CROSS_CXX}")
  endif()
  if(DEFINED arg_CROSS_CXX)
    set(environment ${CMAKE_COMMAND} -E env "VORLAN_CROSS_CXX=${arg_CROSS_CXX}")
  endif()

  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${environment} "$<TARGET_FILE:vorlan::vorlan-pack>" pack "${directory}" --main "${arg_MAIN}" -o "${output}" --quiet ${options}
    DEPENDS ${inputs} vorlan::vorlan-pack "$<TARGET_FILE:vorlan::vorlan-pack>"
    COMMENT "Packing ${arg_NAME} from ${directory}"
    VERBATIM)
  add_custom_target(${arg_NAME} ALL DEPENDS "${output}")
  set_target_properties(${arg_NAME} PROPERTIES VORLAN_OUTPUT "${output}")
endfunction()
