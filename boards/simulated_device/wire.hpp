#pragma once

#include "monotonic_time.hpp"
#include "pty_terminal.hpp"

#include <span>

namespace bootsim {

// Paces the line like a UART at the rate the host has set, so that the host
// sees the delays of real hardware.
//
// Timing model: a byte takes 10 bit times (start, 8 data, stop). A byte that
// the simulator reads from the pty at time t has finished crossing the wire at
// max(t, end of the previous received byte) + one byte time; the device acts
// on it only then, so no answer can start before the request has fully
// arrived. A reply starts when the frame's last byte has arrived (plus the
// programming time after a page write), and its byte i (from 0) leaves at
// start + (i + 1) byte times, each byte in a write of its own; a reply held
// back (as by a USB adapter's latency timer) goes to the host in one write,
// the hold after its last byte crossed the line. The rate is
// read from the line settings whenever it is needed, so a host that changes
// it between runs is followed.
class Wire {
public:
    Wire(Pty& pty, bool real_time) : pty_(pty), real_time_(real_time) {}

    // Waits until a byte that was read from the pty at read_at has arrived.
    void await_arrival(Nanos read_at);
    void transmit(std::span<const std::uint8_t> reply, Nanos busy_before, Nanos hold = Nanos{0});
    // At the line's rate from now on, whatever came before.
    void transmit_from_now(std::span<const std::uint8_t> bytes);
    // One byte at once, whatever the frames: line noise.
    void transmit_now(std::uint8_t byte);
    // Lets the host take the bytes already sent before the line goes away,
    // since a hang-up throws away what the host has not read.
    void unplug_after_host_drained();
    void hold_host_output() { pty_.stop_host_output(); }

private:
    Nanos byte_time() const;

    Pty& pty_;
    bool real_time_;
    Nanos last_arrival_{0};
};

}  // namespace bootsim
