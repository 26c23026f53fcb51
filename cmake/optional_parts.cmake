# The optional parts of the build: everything but vorlaFlash itself, which
# needs nothing but a C++20 compiler and CMake.
#
# Each part has a cache variable with the value AUTO, ON or OFF. AUTO builds
# the part when everything it needs is there and otherwise leaves it out; ON
# makes a missing need a configure error; OFF leaves the part out. Whatever
# the outcome, the configure summary says it, and why.
#
# A part's needs are looked up first (find_package, find_program,
# find_library, an earlier part's result) and handed over as pairs: a
# variable that is true when the need is met, and the text that tells a user
# what to install. A new part, such as firmware built with avr-gcc:
#
#   find_program(VORLA_AVR_GCC avr-gcc)
#   vorla_optional_part(VORLA_BUILD_FIRMWARE "the bootloader firmware (firmware/)"
#     NEEDS VORLA_AVR_GCC "avr-gcc (Debian: gcc-avr avr-libc)")
#   if(VORLA_BUILD_FIRMWARE_ENABLED)
#     add_subdirectory(firmware)
#   endif()
#
# DEFAULT OFF makes a part one that is built only when asked for.
# vorla_report_optional_parts() prints the summary once every part is known.

function(vorla_optional_part option description)
  cmake_parse_arguments(PARSE_ARGV 2 part "" "DEFAULT" "NEEDS")
  if(NOT DEFINED part_DEFAULT)
    set(part_DEFAULT AUTO)
  endif()
  set(${option} ${part_DEFAULT} CACHE STRING "Build ${description}: AUTO (when what it needs is found), ON or OFF")
  set_property(CACHE ${option} PROPERTY STRINGS AUTO ON OFF)

  set(missing "")
  set(needs ${part_NEEDS})
  while(needs)
    list(POP_FRONT needs met what)
    if(NOT ${met})
      list(APPEND missing "${what}")
    endif()
  endwhile()
  list(JOIN missing ", " missing_text)

  string(TOUPPER "${${option}}" choice)
  if(choice STREQUAL "AUTO")
    if(missing)
      set(enabled OFF)
      set(outcome "left out, missing ${missing_text} (-D${option}=ON makes this an error)")
    else()
      set(enabled ON)
      set(outcome "built")
    endif()
  elseif(${option})
    if(missing)
      message(FATAL_ERROR "${option} is ON, but these are missing for ${description}: ${missing_text}")
    endif()
    set(enabled ON)
    set(outcome "built")
  else()
    set(enabled OFF)
    set(outcome "left out (${option}=${${option}})")
  endif()

  set(${option}_ENABLED ${enabled} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY VORLA_OPTIONAL_PART_OUTCOMES "${description}: ${outcome}")
endfunction()

function(vorla_report_optional_parts)
  get_property(outcomes GLOBAL PROPERTY VORLA_OPTIONAL_PART_OUTCOMES)
  message(STATUS "${PROJECT_NAME} ${PROJECT_VERSION}: vorlaFlash is built; the optional parts:")
  foreach(outcome IN LISTS outcomes)
    message(STATUS "  ${outcome}")
  endforeach()
endfunction()
