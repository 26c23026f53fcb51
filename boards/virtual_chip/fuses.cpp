/*
 * Decodes the fuse bytes by masking out single fields, and turns command-line text into such a
 * byte.
 */
#include "fuses.hpp"

#include "board_basics.hpp"

#include <charconv>
#include <string>

namespace vchip {
namespace {

constexpr std::uint8_t WDTON = 1 << 4;      // high fuse
constexpr std::uint8_t SELFPRGEN = 1 << 0;  // extended fuse
constexpr int SUT_SHIFT = 4;
constexpr std::uint8_t SUT_MASK = 0x3;
constexpr std::uint8_t CKSEL_MASK = 0xF;
constexpr int HEX = 16;

// Fuse bits are active low: the default high fuse 0xDB has bit 4 set, so WDTON counts as
// unprogrammed.
bool programmed(std::uint8_t fuse, std::uint8_t bit) { return (fuse & bit) == 0; }

}  // namespace

bool Fuses::watchdog_always_on() const { return programmed(high, WDTON); }

bool Fuses::self_programming() const { return programmed(extended, SELFPRGEN); }

std::uint8_t Fuses::start_up_time() const { return (low >> SUT_SHIFT) & SUT_MASK; }

std::uint8_t Fuses::clock_select() const { return low & CKSEL_MASK; }

std::uint8_t parse_fuse_byte(std::string_view option, std::string_view text) {
    std::string_view digits = text;
    // std::from_chars takes no prefix itself; left in, "0xFD" would parse as 0 and stop at the x.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, HEX);
    // Comparing `end` rejects trailing text such as "FDh", and the range check catches "1FF",
    // which still fits an unsigned.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > 0xFF) {
        throw bootsim::BadInput(std::string(option) + " takes one byte in hexadecimal (00 to FF), not '" +
                                std::string(text) + "'");
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace vchip
