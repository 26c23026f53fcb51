#pragma once
// One character of noise on the line toward the host, one the chip never
// sent: it reaches the host as the K-th page erase begins, the CPU halted
// for the erase and the write after it, so that no reply of the chip's can
// be under way beside it.

#include "core.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vchip {

class HostNoise {
public:
    // "K:BYTE": at the K-th page erase (from 1), the character BYTE
    // (hexadecimal). Throws BadInput on anything else.
    static HostNoise parse(std::string_view text);

    // Called after each page erase and write: the character, once, when it
    // was the chosen erase.
    std::optional<std::uint8_t> strikes_after(const PageProgramming& programming);
    std::string description() const;

private:
    HostNoise(unsigned erase, std::uint8_t byte) : erase_(erase), byte_(byte) {}

    unsigned erase_;
    std::uint8_t byte_;
    unsigned seen_ = 0;
};

}  // namespace vchip
