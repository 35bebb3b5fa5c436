# The Debian package of what `cmake --install` puts in place, made by CPack
# (`./dev release` runs `cpack -G DEB` in a build configured for /usr with
# the static packer). vorlan-pack finds the launcher archive relative to
# itself, so the package installs exactly that tree. The release takes
# /usr/lib, not Debian's multiarch directory, for the archive and the CMake
# package: find_package() searches the multiarch one only in projects that
# enable a language, and a project that only packs need not.
#
# Besides the README and the guide, the documentation directory gets what
# Debian asks of every package: a changelog and a copyright file, which
# states vorlan's licence and those of the libraries linked in. Dates come from
# SOURCE_DATE_EPOCH when it is set (string(TIMESTAMP) reads it), so a release
# build gives the same bytes every time.

set(VORLAN_PACKAGE_MAINTAINER "vorlan developers <vorlan@users.noreply.invalid>" CACHE STRING
    "The Maintainer field of the Debian package and its changelog")
set(package_doc_dir ${CMAKE_BINARY_DIR}/package-doc)

string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${package_doc_dir}/changelog
"vorlan (${PROJECT_VERSION}) unstable; urgency=medium

  * vorlan ${PROJECT_VERSION}.

 -- ${VORLAN_PACKAGE_MAINTAINER}  ${changelog_date}
")
# -n: no name or time stamp in the gzip header.
execute_process(COMMAND gzip -9 -n -c INPUT_FILE ${package_doc_dir}/changelog
                OUTPUT_FILE ${package_doc_dir}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

# The copyright file: vorlan-pack and the launcher archive carry other
# libraries' code linked in, so their licences travel with them: each
# section is the copyright file of the Debian package an archive came from.
set(embedded_archives ${ZSTD_STATIC} ${DEFLATE_STATIC})
if(VORLAN_STATIC_LAUNCHER)
  list(APPEND embedded_archives ${VORLAN_MUSL_LIBC} ${VORLAN_COMPILER_RUNTIME})
endif()
# Every other architecture's launcher archive, from the same packages of
# that architecture.
foreach(name IN LISTS other_architectures)
  vorlan_architecture(other ${name})
  execute_process(COMMAND ${other_GNU}-gcc -print-libgcc-file-name
                  OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND embedded_archives /usr/lib/${other_GNU}/libzstd.a /usr/lib/${other_GNU}/libdeflate.a
       /usr/lib/${other_MUSL}/libc.a ${runtime})
endforeach()
if(VORLAN_STATIC_PACKER)
  foreach(library libstdc++.a libgcc.a libgcc_eh.a libc.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                    OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND embedded_archives ${archive})
  endforeach()
endif()
set(copyright_sections "")
set(seen_packages)
set(seen_texts)
foreach(archive IN LISTS embedded_archives)
  get_filename_component(archive ${archive} REALPATH)
  execute_process(COMMAND dpkg-query -S ${archive} OUTPUT_VARIABLE owner
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:,]+)")
    message(FATAL_ERROR "no Debian package owns ${archive}: its licence cannot go into the package")
  endif()
  set(package ${CMAKE_MATCH_1})
  set(copyright /usr/share/doc/${package}/copyright)
  if(package IN_LIST seen_packages)
    continue()
  endif()
  list(APPEND seen_packages ${package})
  file(READ ${copyright} text)
  string(SHA256 text_hash "${text}")
  if(text_hash IN_LIST seen_texts)
    continue()
  endif()
  list(APPEND seen_texts ${text_hash})
  string(APPEND copyright_sections
         "\n==== ${archive}, from Debian's ${package} (its copyright file) ====\n\n${text}")
endforeach()
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
list(JOIN seen_packages ", " linked_packages)
file(WRITE ${package_doc_dir}/copyright
"vorlan ${PROJECT_VERSION}

vorlan is released under the MIT licence (LICENSE in its source):

${licence_text}
vorlan-pack and the launcher archives libvorlan_launcher.a contain code of
the libraries below, linked in statically, each under its own licence
(Debian's ${linked_packages}).
${copyright_sections}")

install(FILES README.md ${package_doc_dir}/changelog.gz ${package_doc_dir}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The guide the README links to, at the same place relative to it.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN man EXCLUDE)

# The manual pages, compressed as Debian installs them, and the bash
# completion, which bash-completion loads by the command's name.
foreach(page vorlan-pack.1 vorlan.7)
  string(REGEX REPLACE ".*\\." "" section ${page})
  execute_process(COMMAND gzip -9 -n -c INPUT_FILE ${PROJECT_SOURCE_DIR}/docs/man/${page}
                  OUTPUT_FILE ${package_doc_dir}/${page}.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${package_doc_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS docs/man/${page})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
install(FILES completion/vorlan-pack.bash RENAME vorlan-pack
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "packs an application directory into one self-extracting executable")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"vorlan-pack turns an application directory into one executable file for
Linux on x86-64 or aarch64 that carries the application's files
compressed, unpacks them into a per-user cache directory when started and
runs the application's main program. A packed executable needs nothing but
the kernel.
.
The package holds vorlan-pack, which carries launchers for both
architectures, the launcher archives it links with --link-with-compiler,
and the CMake package for find_package(vorlan) and
vorlan_add_launcher().")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORLAN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends: from what the programs link (nothing, with the static packer,
# which is all a cross build makes: dpkg-shlibdeps reads only this
# machine's architecture).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VORLAN_HOST_DEBIAN})
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# vorlan_add_launcher() needs CMake; --link-with-compiler a C++ compiler
# driver and a linker.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake, g++")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
