#pragma once
// The device end of a serial line as the test devices (the simulated
// bootloader and the virtual chip) offer it: a pseudo-terminal whose slave
// side the host opens, set up as a terminal is before any program configures
// it.

#include "board_basics.hpp"

#include <string>

namespace bootsim {

// How the line settings stand before the host configures them: a fresh
// terminal (line editing, echo, XON/XOFF), or one a careless program left
// with wrong framing, flow control and translations. Either way a host that
// forgets a setting of its own gets the bytes mangled.
enum class LineState { fresh, misset };

// The device keeps a slave descriptor of its own so that the line survives
// the host closing and reopening it, and so that it can see the host's line
// settings.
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

}  // namespace bootsim
