#include "uart_character.hpp"

#include <bit>
#include <cmath>

namespace bootsim {
namespace {

constexpr bool IDLE = true;  // a serial line rests high (mark)

bool even_parity_bit(std::uint16_t value, int data_bits) {
    const unsigned mask = (1U << data_bits) - 1;
    return (std::popcount(value & mask) % 2) != 0;
}

bool parity_bit(std::uint16_t value, const CharacterFormat& format) {
    return even_parity_bit(value, format.data_bits) != format.odd_parity;
}

// The sender's line level `at` sender bit times after the falling edge of its
// start bit.
bool line_level(std::uint16_t sent, const CharacterFormat& sender, double at) {
    if (at < 0) {
        return IDLE;
    }
    const int bit = static_cast<int>(std::floor(at));
    if (bit == 0) {
        return false;  // start bit
    }
    if (bit <= sender.data_bits) {
        return ((sent >> (bit - 1)) & 1U) != 0;
    }
    if (sender.parity && bit == sender.data_bits + 1) {
        return parity_bit(sent, sender);
    }
    return IDLE;  // stop bits, then the idle line
}

}  // namespace

std::optional<ReceivedCharacter> receive_character(std::uint16_t sent, const CharacterFormat& sender,
                                                   const CharacterFormat& receiver) {
    // One receiver bit, in sender bit times.
    const double scale = sender.bit_rate / receiver.bit_rate;
    const auto sample = [&](double receiver_bit) { return line_level(sent, sender, receiver_bit * scale); };
    const double middle = 0.5;

    if (sample(middle) != false) {
        return std::nullopt;
    }
    ReceivedCharacter received;
    double position = 1 + middle;
    for (int i = 0; i < receiver.data_bits; ++i, ++position) {
        received.value |= static_cast<std::uint16_t>(sample(position) ? 1U << i : 0U);
    }
    if (receiver.parity) {
        received.parity_error = sample(position) != parity_bit(received.value, receiver);
        ++position;
    }
    received.framing_error = !sample(position);
    return received;
}

}  // namespace bootsim
