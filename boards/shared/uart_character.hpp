#pragma once
// One character across a serial line whose two ends may disagree on its
// framing: the sender's waveform, sampled as the receiver's UART samples it.

#include "line_settings.hpp"

#include <cstdint>
#include <optional>

namespace bootsim {

struct ReceivedCharacter {
    std::uint16_t value = 0;
    bool framing_error = false;  // the first stop bit was sampled low
    bool parity_error = false;
};

// The sender drives start bit, data bits (least significant first), parity
// and stop bits at its rate, and the idle level after them. The receiver
// starts at the falling edge, looks again half a bit later (a low line there
// confirms the start bit, a high one is taken for a glitch: no character),
// then samples each of its own bits in the middle. So equal formats give back
// what was sent, a few percent of rate difference is tolerated as by real
// hardware, and more garbles the character or loses it.
//
// Each character is taken on its own, from an idle line; characters that run
// into each other at very different rates are not modelled further.
std::optional<ReceivedCharacter> receive_character(std::uint16_t sent, const CharacterFormat& sender,
                                                   const CharacterFormat& receiver);

}  // namespace bootsim
