#pragma once
// The host's copy of the target flash, the address range every pass walks,
// and the one transformation applied to every application before writing.
#include <array>
#include <cstdint>

#include "target/geometry.hpp"

namespace vorla {

using FlashImage = std::array<std::uint8_t, IMAGE_SIZE>;

struct FlashRange {
    int start = 0x0000;
    int end = APP_END;  // excluded
};

constexpr FlashRange WHOLE_FLASH{0x0000, IMAGE_SIZE};

std::uint16_t word_at(const FlashImage& image, int address);
void put_word(FlashImage& image, int address, std::uint16_t word);

// All bytes erased, the bootloader jump at address 0.
void reset_image(FlashImage& image);

// Moves the application's reset jump to APP_VECTOR_SLOT (offset adjusted so it
// reaches the same word) and puts the bootloader jump at address 0. Throws
// Fatal when the first word is not a relative jump.
void relocate_reset_vector(FlashImage& image);

// A page is used when any of its bytes is not erased.
bool is_blank(const FlashImage& image, int address, int count);

}  // namespace vorla
