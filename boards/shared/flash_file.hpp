#pragma once

#include "board_basics.hpp"

#include <filesystem>

namespace bootsim {

// What a freshly flashed part holds: an erased application area that only
// jumps into the bootloader, and the bootloader itself.
Flash default_flash();

// Intel HEX when the name ends in .hex (any case), raw binary otherwise.
// Throws BadInput for a file that cannot be used.
Flash load_flash(const std::filesystem::path& file);

void save_flash(const std::filesystem::path& file, const Flash& flash);

}  // namespace bootsim
