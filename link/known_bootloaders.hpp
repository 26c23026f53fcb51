#pragma once
// The bootloader area (APP_END to the end of the flash) of every firmware
// image this tool ships, one per line rate, as the build assembled them
// (firmware/): what a chip must hold there for the tool to know that it
// talks to our own bootloader. The source is generated at build time
// (cmake/known_bootloaders.cmake); a build without the firmware knows none.
#include <array>
#include <cstdint>
#include <span>

#include "target/geometry.hpp"

namespace vorla {

constexpr int BOOTLOADER_BYTES = IMAGE_SIZE - APP_END;
using BootloaderArea = std::array<std::uint8_t, BOOTLOADER_BYTES>;

struct KnownBootloader {
    int baud_rate;        // the rate its divisor sets, with the crystal it was built for
    BootloaderArea area;  // the bytes from APP_END on
};

std::span<const KnownBootloader> known_bootloaders();

}  // namespace vorla
