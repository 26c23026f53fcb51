#pragma once
// The host's copy of the target flash, the address range every pass walks,
// and the one transformation applied to every application before writing.
#include <array>
#include <bitset>
#include <cstdint>

#include "target/geometry.hpp"

namespace vorla {

using FlashImage = std::array<std::uint8_t, IMAGE_SIZE>;

// The image addresses that some data record wrote, whatever the byte.
using AddressedBytes = std::bitset<IMAGE_SIZE>;

struct FlashRange {
    int start = 0x0000;
    int end = APP_END;  // excluded
};

constexpr FlashRange WHOLE_FLASH{0x0000, IMAGE_SIZE};

std::uint16_t word_at(const FlashImage& image, int address);
void put_word(FlashImage& image, int address, std::uint16_t word);

// All bytes erased, the bootloader jump at address 0.
void reset_image(FlashImage& image);

// Puts `jump` in the slot and its check word beside it; the erased word
// erases both.
void put_start_jump(FlashImage& image, std::uint16_t jump);

// Moves the application's reset jump to APP_VECTOR_SLOT (offset adjusted so it
// reaches the same word), with its check word at APP_VECTOR_CHECK, and puts
// the bootloader jump at address 0. Throws
// Fatal when the first word is not an rjmp, an rcall or the erased word, when
// it is the erased word with code after it in page 0, or
// when the application itself has data (anything but erased bytes) in the
// slot or its check word. An image that already starts with the bootloader jump is left as it is.
void relocate_reset_vector(FlashImage& image);

// Throws Fatal when the file gives one byte of word 0 or of the slot's word
// but not the other: half a jump would be moved, or kept, as a whole one.
void refuse_half_words(const AddressedBytes& addressed);

// Throws Fatal when the image holds data (anything but erased bytes) in the
// slot, where the reset jump goes, or in its check word.
void refuse_data_in_slot(const FlashImage& image);

// Whether a chip's flash can start with this word: the bootloader jump every
// written chip holds, or the erased word of a chip that holds only a freshly
// burnt bootloader.
bool can_start_flash(std::uint16_t first_word);

// The rjmp that, placed at `address`, lands on the bootloader's first word.
std::uint16_t jump_to_bootloader_from(int address);

bool is_blank(const FlashImage& image, int address, int count);

// A page is used when the file addressed any byte in it, whatever the value,
// or when the image holds anything but erased bytes there (the bootloader
// jump, the moved reset jump).
bool is_page_used(const FlashImage& image, const AddressedBytes& addressed, int address);

// The start of the page that holds `address`.
constexpr int page_start(int address) { return address - address % PAGE_SIZE; }

}  // namespace vorla
