#pragma once

#include "bootloader_sim_common.hpp"

#include <chrono>
#include <span>
#include <string>

namespace bootsim {

// A point on CLOCK_MONOTONIC, or a span of time.
using Nanos = std::chrono::nanoseconds;

Nanos monotonic_now();
void sleep_until(Nanos deadline);

// How the line settings stand before the host configures them: a fresh
// terminal (line editing, echo, XON/XOFF), or one a careless program left
// with wrong framing, flow control and translations. Either way a host that
// forgets a setting of its own gets the bytes mangled.
enum class LineState { fresh, misset };

// The device's end of the serial line: a pseudo-terminal whose slave side the
// host opens. The simulator keeps a slave descriptor of its own so that the
// line survives the host closing and reopening it, and so that it can see the
// host's line settings.
class Pty {
public:
    static Pty open(LineState state);

    int master() const { return master_.get(); }
    int slave() const { return slave_.get(); }
    const std::string& slave_path() const { return slave_path_; }
    // Bytes sent to the host that it has not read yet.
    std::size_t unread_by_host() const;
    // Like pulling the adapter out: the host's descriptor is hung up.
    void unplug();
    // The host's writes block until the line is restarted, as after a
    // flow-control stop that never ends.
    void stop_host_output();

private:
    Pty(UniqueFd master, UniqueFd slave, std::string slave_path);

    UniqueFd master_;
    UniqueFd slave_;
    std::string slave_path_;
};

// Paces the line like a UART at the rate the host has set, so that the host
// sees the delays of real hardware.
//
// Timing model: a byte takes 10 bit times (start, 8 data, stop). A byte that
// the simulator reads from the pty at time t has finished crossing the wire at
// max(t, end of the previous received byte) + one byte time; the device acts
// on it only then, so no answer can start before the request has fully
// arrived. A reply starts when the frame's last byte has arrived (plus the
// programming time after a page write), and its byte i (from 0) leaves at
// start + (i + 1) byte times, each byte in a write of its own. The rate is
// read from the line settings whenever it is needed, so a host that changes
// it between runs is followed.
class Wire {
public:
    Wire(Pty& pty, bool real_time) : pty_(pty), real_time_(real_time) {}

    // Waits until a byte that was read from the pty at read_at has arrived.
    void await_arrival(Nanos read_at);
    void transmit(std::span<const std::uint8_t> reply, Nanos busy_before);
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

} // namespace bootsim
