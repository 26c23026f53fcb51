# The hardening a Linux distribution gives a tool that parses files it is
# handed: what Debian's dpkg-buildflags sets with hardening=+all, for every
# optimised build on a POSIX system (_FORTIFY_SOURCE needs the optimiser), not
# only inside a Debian package build; each flag where the compiler or linker
# takes it (macOS's linker has no -z options, -fcf-protection is x86 only).
# Targets link vorla_hardening; a build under the sanitizers turns it off
# (-DVORLA_HARDENING=OFF), as _FORTIFY_SOURCE's checked functions hide
# accesses from AddressSanitizer.
option(VORLA_HARDENING "Build with the distributions' hardening flags (optimised POSIX builds)" ON)

add_library(vorla_hardening INTERFACE)

set(vorla_optimised_config "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
if(VORLA_HARDENING AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckCXXCompilerFlag)
  include(CheckLinkerFlag)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  # Debian optimises at -O2, and _FORTIFY_SOURCE=2 is defined for that level.
  string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")

  set(vorla_hardening_flags)
  foreach(flag IN ITEMS -fstack-protector-strong -Wformat -Werror=format-security -fstack-clash-protection
                        -fcf-protection)
    string(MAKE_C_IDENTIFIER "VORLA_HAS${flag}" known)
    check_cxx_compiler_flag(${flag} ${known})
    if(${known})
      list(APPEND vorla_hardening_flags ${flag})
    endif()
  endforeach()
  set(vorla_hardening_link_flags)
  foreach(flag IN ITEMS -z,relro -z,now)
    string(MAKE_C_IDENTIFIER "VORLA_LINKER_HAS${flag}" known)
    check_linker_flag(CXX "LINKER:${flag}" ${known})
    if(${known})
      list(APPEND vorla_hardening_link_flags "LINKER:${flag}")
    endif()
  endforeach()

  target_compile_options(vorla_hardening INTERFACE "$<${vorla_optimised_config}:${vorla_hardening_flags}>")
  target_compile_definitions(vorla_hardening INTERFACE "$<${vorla_optimised_config}:_FORTIFY_SOURCE=2>")
  target_link_options(vorla_hardening INTERFACE "$<${vorla_optimised_config}:${vorla_hardening_link_flags}>")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
