/*
 * Parses a K:BYTE option into a one-shot trigger, then counts page erases reported to it until the
 * chosen one, which yields the byte.
 */
#include "host_noise.hpp"

#include "board_basics.hpp"
#include "option_number.hpp"

#include <cstdio>

namespace vchip {
namespace {

[[noreturn]] void refuse(std::string_view text) {
    throw bootsim::BadInput("--host-noise takes K:BYTE, K from 1 and BYTE in hexadecimal (00 to ff), not '" +
                            std::string(text) + "'");
}

}  // namespace

HostNoise HostNoise::parse(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        refuse(text);
    }
    const auto refused = [text] { refuse(text); };
    // Both numbers go through `refused`, so a bad half is reported with the whole option text.
    const auto erase = whole_number<unsigned>(text.substr(0, colon), DECIMAL, refused);
    const auto byte = whole_number<unsigned>(text.substr(colon + 1), HEXADECIMAL, refused);
    if (erase == 0 || byte > 0xFF) {
        refuse(text);
    }
    return HostNoise(erase, static_cast<std::uint8_t>(byte));
}

std::optional<std::uint8_t> HostNoise::strikes_after(const PageProgramming& programming) {
    // The order of the tests matters: a write is not counted, and a count that has reached erase_
    // stays there. With K = 2 the first erase makes seen_ 1, the second makes it 2 and returns the
    // byte.
    if (programming.operation != FlashOperation::page_erased || seen_ == erase_ || ++seen_ < erase_) {
        return std::nullopt;
    }
    return byte_;
}

std::string HostNoise::description() const {
    char text[64];
    std::snprintf(text, sizeof text, "noise to the host: %02x at page erase %u", byte_, erase_);
    return text;
}

}  // namespace vchip
