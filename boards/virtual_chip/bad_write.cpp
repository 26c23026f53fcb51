#include "bad_write.hpp"

#include "board_basics.hpp"
#include "option_number.hpp"

#include <cstdio>

namespace vchip {
namespace {

using bootsim::BOOTLOADER_START;
using bootsim::PAGE_SIZE;

// The byte that comes out wrong, and how: its lowest bit flipped, so that it
// differs from what was sent whatever that was.
constexpr std::size_t SPOILED_BYTE = PAGE_SIZE / 2;
constexpr std::uint8_t SPOILED_BIT = 0x01;

[[noreturn]] void refuse(std::string_view text) {
    throw bootsim::BadInput(
        "--bad-write takes ADDRESS or ADDRESS:N, a page's start below 06C0 in hexadecimal and N from 1, not '" +
        std::string(text) + "'");
}

}  // namespace

BadWrite BadWrite::parse(std::string_view text) {
    const std::size_t colon = text.find(':');
    const auto refused = [text] { refuse(text); };
    const auto address = whole_number<unsigned>(text.substr(0, colon), HEXADECIMAL, refused);
    const unsigned count =
        colon == std::string_view::npos ? 1 : whole_number<unsigned>(text.substr(colon + 1), DECIMAL, refused);
    if (address % PAGE_SIZE != 0 || address >= BOOTLOADER_START || count == 0) {
        refuse(text);
    }
    return BadWrite(address, count);
}

bool BadWrite::spoils(PageProgramming& programming) {
    if (programming.operation != FlashOperation::page_written || programming.address != page_address_ ||
        seen_ == count_ || ++seen_ < count_) {
        return false;
    }
    std::uint8_t& byte = programming.page[SPOILED_BYTE];
    const std::uint8_t meant = byte;
    byte ^= SPOILED_BIT;
    char text[96];
    std::snprintf(text, sizeof text, "bad write: page %04x stored with %02x at %04x instead of %02x (write %u)",
                  page_address_, byte, static_cast<unsigned>(page_address_ + SPOILED_BYTE), meant, count_);
    description_ = text;
    return true;
}

}  // namespace vchip
