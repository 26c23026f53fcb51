#include "image/flash_image.hpp"

#include <algorithm>

#include "common/fatal.hpp"

namespace vorla {

namespace {
constexpr std::uint16_t RJMP_OPCODE = 0xC000;
constexpr std::uint16_t RCALL_OPCODE = 0xD000;
constexpr std::uint16_t OPCODE_MASK = 0xF000;
constexpr std::uint16_t OFFSET_MASK = 0x0FFF;
constexpr std::uint16_t SLOT_WORD_ADDRESS = APP_VECTOR_SLOT / 2;

// What can stand at a reset vector and still reach the same word from the
// slot: a relative jump or call, or the erased word, through which the CPU
// runs on. Any other instruction would be lost, and its word taken for a jump.
bool is_movable_reset_word(std::uint16_t word) {
    const std::uint16_t opcode = word & OPCODE_MASK;
    return opcode == RJMP_OPCODE || opcode == RCALL_OPCODE || word == ERASED_WORD;
}

}  // namespace

std::uint16_t word_at(const FlashImage& image, int address) {
    return static_cast<std::uint16_t>(image[address] | image[address + 1] << 8);
}

void put_word(FlashImage& image, int address, std::uint16_t word) {
    image[address] = static_cast<std::uint8_t>(word & 0xFF);
    image[address + 1] = static_cast<std::uint8_t>(word >> 8);
}

void reset_image(FlashImage& image) {
    image.fill(ERASED_BYTE);
    put_word(image, 0, BOOT_JUMP);
}

void put_start_jump(FlashImage& image, std::uint16_t jump) {
    put_word(image, APP_VECTOR_SLOT, jump);
    put_word(image, APP_VECTOR_CHECK, jump == ERASED_WORD ? ERASED_WORD : static_cast<std::uint16_t>(~jump));
}

void relocate_reset_vector(FlashImage& image) {
    const std::uint16_t first = word_at(image, 0);
    if (first == BOOT_JUMP) return;
    if (!is_movable_reset_word(first)) throw Fatal(Failure{.kind = FailureKind::reset_vector_not_rjmp, .word = first});
    // Moved to the slot, the erased word becomes a jump to word 0, which is
    // the bootloader's: code behind it in page 0 would never run.
    if (first == ERASED_WORD && !is_blank(image, WORD_SIZE, PAGE_SIZE - WORD_SIZE))
        throw Fatal(Failure{FailureKind::reset_vector_erased});
    refuse_data_in_slot(image);
    put_word(image, 0, BOOT_JUMP);
    // rjmp k at word w lands on w + 1 + k (12-bit, wrapping); keep the landing
    // word when the jump moves from word 0 to the slot.
    const std::uint16_t offset = static_cast<std::uint16_t>((first - SLOT_WORD_ADDRESS) & OFFSET_MASK);
    put_start_jump(image, static_cast<std::uint16_t>(RJMP_OPCODE | offset));
}

// The other byte would come from the erased image (or, for a patch, from the
// chip): byte 0 alone became the jump b1cf that no file held.
void refuse_half_words(const AddressedBytes& addressed) {
    for (const int word : {0, APP_VECTOR_SLOT}) {
        const auto low = static_cast<std::size_t>(word);
        if (addressed[low] == addressed[low + 1]) continue;
        throw Fatal(Failure{.kind = FailureKind::half_reset_jump, .address = addressed[low] ? word : word + 1});
    }
}

// The relocated jump and its check (or, for a patch, the chip's own) would
// replace what the file puts there, and the verify pass, comparing with the
// image the chip gets, would not notice. Erased bytes there are padding, not
// data.
void refuse_data_in_slot(const FlashImage& image) {
    for (int address = APP_VECTOR_CHECK; address < APP_VECTOR_SLOT + WORD_SIZE; ++address) {
        if (image[address] == ERASED_BYTE) continue;
        throw Fatal(Failure{.kind = FailureKind::application_too_big, .address = address});
    }
}

bool can_start_flash(std::uint16_t first_word) { return first_word == BOOT_JUMP || first_word == ERASED_WORD; }

std::uint16_t jump_to_bootloader_from(int address) {
    return static_cast<std::uint16_t>(RJMP_OPCODE | ((APP_END / WORD_SIZE - address / WORD_SIZE - 1) & OFFSET_MASK));
}

bool is_blank(const FlashImage& image, int address, int count) {
    const auto begin = image.begin() + address;
    return std::all_of(begin, begin + count, [](std::uint8_t b) { return b == ERASED_BYTE; });
}

bool is_page_used(const FlashImage& image, const AddressedBytes& addressed, int address) {
    for (int i = 0; i < PAGE_SIZE; ++i)
        if (addressed[static_cast<std::size_t>(address + i)]) return true;
    return !is_blank(image, address, PAGE_SIZE);
}

}  // namespace vorla
