# The hardening a Linux distribution gives a tool that parses files it is
# handed: what Debian's dpkg-buildflags sets with hardening=+all, for every
# optimised build on Linux (_FORTIFY_SOURCE needs the optimiser), not only
# inside a Debian package build. Targets link vorla_hardening; a build under
# the sanitizers turns it off (-DVORLA_HARDENING=OFF), as _FORTIFY_SOURCE's
# checked functions hide accesses from AddressSanitizer.
option(VORLA_HARDENING "Build with the distributions' hardening flags (optimised Linux builds)" ON)

add_library(vorla_hardening INTERFACE)

set(vorla_optimised_config "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
if(VORLA_HARDENING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  # Debian optimises at -O2, and _FORTIFY_SOURCE=2 is defined for that level.
  string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

  set(vorla_hardening_flags -fstack-protector-strong -Wformat -Werror=format-security)
  # Newer than the oldest compilers we build with, and -fcf-protection is x86
  # only: each where the compiler takes it.
  foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "VORLA_HAS${flag}" known)
    check_cxx_compiler_flag(${flag} ${known})
    if(${known})
      list(APPEND vorla_hardening_flags ${flag})
    endif()
  endforeach()

  target_compile_options(vorla_hardening INTERFACE "$<${vorla_optimised_config}:${vorla_hardening_flags}>")
  target_compile_definitions(vorla_hardening INTERFACE "$<${vorla_optimised_config}:_FORTIFY_SOURCE=2>")
  target_link_options(vorla_hardening INTERFACE "$<${vorla_optimised_config}:LINKER:-z,relro;LINKER:-z,now>")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
