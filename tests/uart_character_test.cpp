// The virtual chip's line model: a character sent in one framing and sampled
// in another, as two UARTs that disagree would see it.
#include <gtest/gtest.h>

#include "uart_character.hpp"

namespace bootsim {
namespace {

CharacterFormat at(double rate, int data_bits = 8, bool parity = false, int stop_bits = 1) {
    return {.bit_rate = rate, .data_bits = data_bits, .parity = parity, .odd_parity = false, .stop_bits = stop_bits};
}

TEST(UartCharacter, EqualFormatsCarryEveryValue) {
    for (const CharacterFormat& format : {at(19200), at(115200), at(9600, 8, true, 2)}) {
        for (unsigned value = 0; value < 256; ++value) {
            const auto received = receive_character(static_cast<std::uint16_t>(value), format, format);
            ASSERT_TRUE(received) << value;
            EXPECT_EQ(received->value, value);
            EXPECT_FALSE(received->framing_error || received->parity_error) << value;
        }
    }
}

TEST(UartCharacter, DisagreementGarblesOrLoses) {
    const struct {
        const char* name;
        std::uint16_t sent;
        CharacterFormat sender, receiver;
        bool arrives;
        std::uint16_t value;
        bool framing_error;
    } cases[] = {
        // Within what real receivers tolerate.
        {"2% slow sender", 'h', at(19200 * 0.98), at(19200), true, 'h', false},
        {"2% fast sender", 'h', at(19200 * 1.02), at(19200), true, 'h', false},
        // About 8% slow (an 8 MHz divisor on a 7.3728 MHz chip is 7.7%):
        // from bit 5 on the receiver reads the sender's bit before, and it
        // takes data bit 7 for the stop bit.
        {"sender 8% slow", 'h', at(17700), at(19200), true, 0xC8, true},
        // Six times too fast: the start bit is gone by the receiver's check
        // when data bit 2 is high, and the rest reads as the idle line.
        {"sender 6x fast, bit 2 high", 0x04, at(115200), at(19200), false, 0, false},
        {"sender 6x fast, bit 2 low", 'b', at(115200), at(19200), true, 0xFF, false},
        // Six times too slow: every sample falls in the start bit or bit 0.
        {"sender 6x slow, bit 0 low", 'x', at(19200), at(115200), true, 0x00, true},
        {"sender 6x slow, bit 0 high", 'a', at(19200), at(115200), true, 0xE0, false},
        // Half the rate: each sender bit is sampled twice.
        {"sender at half the rate", 0x0F, at(9600), at(19200), true, 0xFE, false},
        // A 7-bit receiver drops the top bit and takes it for the stop bit.
        {"7-bit receiver, top bit low", 'b', at(19200), at(19200, 7), true, 'b', true},
        {"7-bit receiver, top bit high", 0xE2, at(19200), at(19200, 7), true, 0x62, false},
    };
    for (const auto& c : cases) {
        const auto received = receive_character(c.sent, c.sender, c.receiver);
        ASSERT_EQ(received.has_value(), c.arrives) << c.name;
        if (!received) continue;
        EXPECT_EQ(received->value, c.value) << c.name;
        EXPECT_EQ(received->framing_error, c.framing_error) << c.name;
    }
}

TEST(UartCharacter, ParityReceiverFlagsAnUnparitiedSender) {
    // 0x01 has odd weight: its even parity bit is 1, but the sender without
    // parity puts its stop bit (1) there, and the idle line after it.
    const auto odd_weight = receive_character(0x01, at(19200), at(19200, 8, true));
    ASSERT_TRUE(odd_weight);
    EXPECT_FALSE(odd_weight->parity_error);
    const auto even_weight = receive_character(0x03, at(19200), at(19200, 8, true));
    ASSERT_TRUE(even_weight);
    EXPECT_TRUE(even_weight->parity_error);
}

}  // namespace
}  // namespace bootsim
