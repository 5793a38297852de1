# The manual pages and shell completions of the installed programs, and the Debian package.
#
# velk_gen_manual (packaging/gen_manual.cpp) writes them from the programs' option tables
# (src/velk/manual.h) into <build>/manual; the target "manual" is part of every build and of
# "programs". The package is made from a build by cpack:
#
#   cpack --config build/CPackConfig.cmake -G DEB      # any build of the programs
#   cmake --workflow --preset package                 # the hardened build (CMakePresets.json)
#
# It installs under /usr: the programs in bin, the embedded rules and signatures in
# share/velk, the web viewer in share/velk/viewer (VELK_INSTALL_VIEWERDIR), the pages in
# share/man/man1, the completions where bash-completion and zsh look for them, and the
# licence in share/doc/velk. Its dependencies are found by dpkg-shlibdeps.

add_executable(velk_gen_manual ${CMAKE_SOURCE_DIR}/packaging/gen_manual.cpp)
target_link_libraries(velk_gen_manual PRIVATE velk_core)
target_compile_options(velk_gen_manual PRIVATE ${VELK_WARNINGS})

set(VELK_MANUAL_DIR ${CMAKE_BINARY_DIR}/manual)
set(velk_man_pages "")
set(velk_bash_completions "")
set(velk_zsh_completions "")
foreach(program ${VELK_INSTALLED_PROGRAMS})
  list(APPEND velk_man_pages ${VELK_MANUAL_DIR}/man1/${program}.1.gz)
  list(APPEND velk_bash_completions ${VELK_MANUAL_DIR}/bash-completion/${program})
  list(APPEND velk_zsh_completions ${VELK_MANUAL_DIR}/zsh/_${program})
endforeach()
add_custom_command(
  OUTPUT ${velk_man_pages} ${velk_bash_completions} ${velk_zsh_completions}
  COMMAND velk_gen_manual ${VELK_MANUAL_DIR} ${VELK_INSTALLED_PROGRAMS}
  DEPENDS velk_gen_manual
  COMMENT "Writing the manual pages and completions of ${VELK_INSTALLED_PROGRAMS}")
add_custom_target(manual ALL DEPENDS ${velk_man_pages} ${velk_bash_completions} ${velk_zsh_completions})
add_dependencies(programs manual)

install(FILES ${velk_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${velk_bash_completions} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${velk_zsh_completions} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_SOURCE_DIR}/NOTICE
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velk)

set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VENDOR "ORVIL")
set(CPACK_PACKAGE_CONTACT "velk maintainers <velk@velk.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://velk.example")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "identify capabilities in executable files and sandbox reports")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "identify capabilities in executable files and sandbox reports
 velk names what a program can do, such as creating a TCP socket or persisting
 through a Run registry key. It extracts features from PE, ELF and .NET files, raw x86
 shellcode, BinExport2 files and CAPE, DRAKVUF and VMRay sandbox reports, and
 matches them against a library of YAML rules with ATT&CK and MBC references.
 The rules and library-function signatures are included.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
include(CPack)

# The package test makes the package of this build, unpacks it into a scratch root and runs
# the unpacked programs. A sanitized build is no package.
if(VELK_TESTS AND NOT VELK_SANITIZE)
  add_test(NAME package_deb
           COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/test_package.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(package_deb PROPERTIES TIMEOUT 600)
endif()
