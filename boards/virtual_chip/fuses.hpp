#pragma once
// The ATtiny2313's three fuse bytes, as a programmer burns them: a bit that
// is 0 is programmed. The defaults are the fuses firmware/README.md tells
// users to burn.

#include <cstdint>
#include <string_view>

namespace vchip {

struct Fuses {
    std::uint8_t low = 0xFD;       // 3-8 MHz crystal, slowly rising power, no clock division
    std::uint8_t high = 0xDB;      // brown-out detection at 2.7 V
    std::uint8_t extended = 0xFE;  // self-programming enabled

    // WDTON: the watchdog runs from reset and cannot be switched off.
    bool watchdog_always_on() const;
    // SELFPRGEN: without it the chip ignores every SPM.
    bool self_programming() const;
    // SUT1..0 and CKSEL3..0 of the low fuse: the clock source and start-up time.
    std::uint8_t start_up_time() const;
    std::uint8_t clock_select() const;
};

// One fuse byte as given on the command line: hexadecimal, with or without
// 0x, 00 to FF. Throws bootsim::BadInput naming `option` otherwise.
std::uint8_t parse_fuse_byte(std::string_view option, std::string_view text);

}  // namespace vchip
