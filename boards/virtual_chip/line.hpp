#pragma once
// The serial line between the host's pseudo-terminal and the chip's UART, in
// real time: each character takes its time on the wire at the sender's rate,
// is received as the other end's UART would sample it, and is lost where a
// real chip would lose it.

#include "pty_terminal.hpp"
#include "core.hpp"
#include "monotonic_time.hpp"
#include "line_fault.hpp"
#include "log.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

namespace vchip {

using bootsim::Nanos;

// Simulated time against the monotonic clock: the chip's cycle 0 happened at
// `origin`.
class Clock {
public:
    explicit Clock(Nanos origin) : origin_(origin) {}

    Nanos wall_time_of(Cycles cycle) const;
    Cycles cycle_at(Nanos wall_time) const;
    // Moves the origin so that `cycle` is now; a chip that fell behind goes
    // on from here instead of racing to catch up.
    void catch_up(Cycles cycle, Nanos now);

private:
    Nanos origin_;
};

class Line {
public:
    Line(bootsim::Pty& pty, Chip& chip, Clock& clock, ChipLog& log, LineFault fault);

    // Takes what the host has written; `now` is when it was read.
    void take_host_bytes(Nanos now);
    // The chip's power went: what was under way in either direction is cut
    // off, and the line starts over with the chip's cycle count.
    void power_off();
    // Reads what the host writes to a chip without power, which takes none of it.
    void drop_host_bytes();
    // The cycle at which the chip must next be stopped to take a character.
    std::optional<Cycles> next_arrival() const;
    // Hands the chip the next character when its UART can take it, and drops
    // those that arrived while its receive buffer was full.
    void deliver_to_chip();
    // A character the chip has put into UDR.
    void chip_sent(const Transmission& sent);
    // A character the chip never sent reaches the host at `cycle`.
    void noise_to_host(Cycles cycle, std::uint8_t byte);
    // Writes to the pty what has reached the host by `now`; returns when the
    // next character will be due, if one is on its way.
    std::optional<Nanos> deliver_to_host(Nanos now);

private:
    struct InFlight {
        Cycles arrival;  // end of its stop bit
        std::uint8_t byte;
        bootsim::CharacterFormat format;
        bool overrun = false;  // the ones after it were lost: DOR comes with it
    };

    struct ToHost {
        Nanos due;
        std::uint8_t byte;
    };

    void note_formats(const bootsim::CharacterFormat& sender, const bootsim::CharacterFormat& receiver);
    void drop_overruns();
    void deliver_noise();
    void pass_on(const InFlight& character);
    // What the host has written since the last call (none on EAGAIN and the like).
    std::vector<std::uint8_t> read_host_bytes();

    bootsim::Pty& pty_;
    Chip& chip_;
    Clock& clock_;
    ChipLog& log_;
    LineFault fault_;
    std::size_t noise_received_ = 0;
    std::deque<InFlight> to_chip_;
    std::deque<ToHost> to_host_;
    Cycles last_arrival_ = 0;
    Cycles last_sent_end_ = 0;
    std::string last_mismatch_;
};

}  // namespace vchip
