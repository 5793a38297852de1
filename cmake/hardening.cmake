# VELK_HARDEN: the compiler and linker settings Debian's packages are built with
# (dpkg-buildflags with hardening=+all, less what is gcc's default): -O2 instead of the
# Release build's -O3, _FORTIFY_SOURCE=2 (checked string and memory calls), a stack
# protector on functions with arrays or address-taken locals, position-independent
# executables, and a read-only relocation table resolved at start-up (full RELRO). The
# package preset (CMakePresets.json) turns it on; a developer build is left as it is.
option(VELK_HARDEN "build with Debian's hardening flags (the package build)" OFF)
if(VELK_HARDEN)
  if(VELK_SANITIZE OR VELK_FUZZ)
    message(FATAL_ERROR "VELK_HARDEN builds the package; it does not go with VELK_SANITIZE or VELK_FUZZ")
  endif()
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-O[0-9s]( |$)" "\\1-O2\\2" CMAKE_${lang}_FLAGS_RELEASE "${CMAKE_${lang}_FLAGS_RELEASE}")
  endforeach()
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # Fortification needs optimisation; a Debug build of the option would only warn.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
