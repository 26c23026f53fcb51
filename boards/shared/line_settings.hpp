#pragma once
// What a terminal's line settings say about the characters on the wire.

#include <string>

namespace bootsim {

// How one character is framed on a serial line.
struct CharacterFormat {
    double bit_rate = 0;
    int data_bits = 8;
    bool parity = false;
    bool odd_parity = false;
    int stop_bits = 1;

    // Start bit, data bits, parity bit if any, stop bits.
    int bits() const { return 1 + data_bits + (parity ? 1 : 0) + stop_bits; }
    // "19200 Bd 8N1"
    std::string text() const;
};

// The bit rate the terminal at tty_fd is currently set to, standard or
// custom; throws std::system_error if the terminal cannot be queried.
unsigned line_bit_rate(int tty_fd);

// The framing the terminal at tty_fd is set to, at that rate.
CharacterFormat line_character_format(int tty_fd);

}  // namespace bootsim
