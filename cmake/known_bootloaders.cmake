# Writes the C++ source of the bootloader areas the tool knows (see
# link/known_bootloaders.hpp): run at build time with cmake -P, so that the
# tool holds the bytes of the very images this build assembled.
#   -DOUTPUT=<file.cpp> -DRATES=<rate,...> -DIMAGES=<bootloader_<rate>.bin,...>
# RATES and IMAGES pair up; both empty: a tool that knows no image. Commas,
# as a custom command would split a list's semicolons into arguments.
string(REPLACE "," ";" RATES "${RATES}")
string(REPLACE "," ";" IMAGES "${IMAGES}")
set(FLASH_BYTES 2048)
set(BOOTLOADER_START 1728)  # 0x06C0, to the end of the flash
math(EXPR BOOTLOADER_BYTES "${FLASH_BYTES} - ${BOOTLOADER_START}")

set(entries "")
set(count 0)
foreach(rate image IN ZIP_LISTS RATES IMAGES)
  file(SIZE ${image} size)
  if(NOT size EQUAL FLASH_BYTES)
    message(FATAL_ERROR "${image}: ${size} bytes, not a whole ${FLASH_BYTES}-byte flash")
  endif()
  file(READ ${image} hex OFFSET ${BOOTLOADER_START} LIMIT ${BOOTLOADER_BYTES} HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n        " bytes
         "${bytes}")
  string(APPEND entries "    KnownBootloader{${rate}, {\n        ${bytes}\n    }},\n")
  math(EXPR count "${count} + 1")
endforeach()

set(text "// Generated at build time by cmake/known_bootloaders.cmake from the firmware\n")
string(APPEND text "// images this build assembled.\n")
string(APPEND text "#include \"link/known_bootloaders.hpp\"\n\n#include <array>\n\nnamespace vorla {\n\n")
string(APPEND text "namespace {\n\nconstexpr std::array<KnownBootloader, ${count}> KNOWN{{\n${entries}}};\n\n")
string(APPEND text "}  // namespace\n\nstd::span<const KnownBootloader> known_bootloaders() { return KNOWN; }\n\n")
string(APPEND text "}  // namespace vorla\n")

# Rewritten only when it changes: a firmware rebuild that gives the same
# bytes rebuilds nothing else.
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
