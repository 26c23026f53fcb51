#pragma once
// A receive line that nobody drives properly, as a board meets it before the
// host is there: held low by an unpowered adapter (a 0x00 with a framing
// error every character time), carrying another device's bytes at the chip's
// rate, or left floating (random levels: now and then a random character,
// often with a framing error, unless the chip's pull-up holds the line high).
// The fault lasts until the host drives the line.

#include "core.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace vchip {

enum class LineFaultKind { none, held_low, other_talker, floating };

// The option's spelling: "held-low", "other-talker" or "floating".
LineFaultKind parse_line_fault(std::string_view text);

struct NoiseCharacter {
    std::uint8_t byte;
    bool framing_error;
};

class LineFault {
public:
    explicit LineFault(LineFaultKind kind);

    bool active() const { return kind_ != LineFaultKind::none; }
    std::string name() const;
    // The host drives the line from now on.
    void end() { kind_ = LineFaultKind::none; }

    // Plans the fault's next character, if none is planned, given the time
    // one character of the chip's format takes; returns when it completes.
    Cycles plan(Cycles now, Cycles character_time);
    std::optional<Cycles> due() const { return due_; }
    // The character due now, if the line makes one: a floating line the
    // pull-up holds high makes none.
    std::optional<NoiseCharacter> take(bool pulled_up);

private:
    LineFaultKind kind_;
    std::optional<Cycles> due_;
    std::mt19937 random_;
};

}  // namespace vchip
