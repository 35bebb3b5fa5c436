# The architectures a launcher is made for, one row each, the build's side
# of src/image/arch.cc (same names):
#   name|GNU triplet|musl triplet|Debian architecture|CMAKE_SYSTEM_PROCESSOR
# The GNU triplet names the cross compiler (TRIPLET-gcc, TRIPLET-g++) and
# the directory of Debian's static libraries for the architecture; ./dev
# installs both, and musl, for every row.
set(VORLAN_ARCHITECTURE_TABLE
  "x86-64|x86_64-linux-gnu|x86_64-linux-musl|amd64|x86_64"
  "aarch64|aarch64-linux-gnu|aarch64-linux-musl|arm64|aarch64")

# Sets <prefix>_NAME, _GNU, _MUSL, _DEBIAN and _PROCESSOR from the row
# whose name or processor is key; FATAL_ERROR when there is none.
function(vorlan_architecture prefix key)
  foreach(row IN LISTS VORLAN_ARCHITECTURE_TABLE)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 4 processor)
    if(key STREQUAL name OR key STREQUAL processor)
      list(GET fields 1 gnu)
      list(GET fields 2 musl)
      list(GET fields 3 debian)
      foreach(field NAME GNU MUSL DEBIAN PROCESSOR)
        string(TOLOWER ${field} variable)
        set(${prefix}_${field} ${${variable}} PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no row for the architecture '${key}' in cmake/Architectures.cmake")
endfunction()

# vorlan_merge_launcher_archive(<archive> PARTS <archives...>
#                               [OBJECTS <objects...>] DEPENDS <...>)
# One archive holding everything a launcher links, merged by ar's script
# mode, and the target vorlan_launcher_archive that makes it.
function(vorlan_merge_launcher_archive archive)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PARTS;OBJECTS;DEPENDS")
  get_filename_component(directory ${archive} DIRECTORY)
  set(mri ${directory}/vorlan_launcher.mri)
  list(JOIN arg_PARTS "\naddlib " addlib)
  set(objects "")
  foreach(object IN LISTS arg_OBJECTS)
    string(APPEND objects "addmod ${object}\n")
  endforeach()
  file(GENERATE OUTPUT ${mri} CONTENT
"create ${archive}
addlib ${addlib}
${objects}save
end
")
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${CMAKE_AR} -M < ${mri}
    DEPENDS ${arg_DEPENDS} ${mri}
    COMMENT "Merging the launcher archive"
    VERBATIM)
  add_custom_target(vorlan_launcher_archive ALL DEPENDS ${archive})
endfunction()
