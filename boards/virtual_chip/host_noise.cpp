#include "host_noise.hpp"

#include "board_basics.hpp"

#include <charconv>
#include <cstdio>

namespace vchip {
namespace {

constexpr int HEXADECIMAL = 16;

[[noreturn]] void refuse(std::string_view text) {
    throw bootsim::BadInput("--host-noise takes K:BYTE, K from 1 and BYTE in hexadecimal (00 to ff), not '" +
                            std::string(text) + "'");
}

unsigned whole_number(std::string_view digits, int base, std::string_view text) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        refuse(text);
    }
    return number;
}

}  // namespace

HostNoise HostNoise::parse(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        refuse(text);
    }
    const unsigned erase = whole_number(text.substr(0, colon), 10, text);
    const unsigned byte = whole_number(text.substr(colon + 1), HEXADECIMAL, text);
    if (erase == 0 || byte > 0xFF) {
        refuse(text);
    }
    return HostNoise(erase, static_cast<std::uint8_t>(byte));
}

std::optional<std::uint8_t> HostNoise::strikes_after(const PageProgramming& programming) {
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
