#pragma once
// What the protocol needs of the line under it, and nothing more: bytes out,
// bytes in with a bounded wait, the modem lines, the pauses it keeps and the
// points where it may stop for an interrupt, and a clock to time replies
// by. The serial port is one such line (link/serial_link.hpp); the tests put
// a board of their own under the protocol in the same place, with a clock
// they control.
#include <chrono>
#include <cstdint>
#include <string>

namespace vorla {

class ByteLink {
public:
    virtual ~ByteLink() = default;

    // As serial_open, serial_close and serial_set_rate (link/serial_port.hpp),
    // whose failures (Fatal) every line shares.
    virtual void open(const std::string& port_text, int baud_rate) = 0;
    virtual void close() = 0;
    virtual void set_rate(int baud_rate) = 0;

    virtual void write(const std::uint8_t* bytes, int n) = 0;
    // As write, for bytes no frame depends on (what the user types in the
    // monitor): an interrupt ends a write the line holds back, by throwing
    // Interrupted, instead of waiting out the write's budget.
    virtual void write_answering_interrupts(const std::uint8_t* bytes, int n) { write(bytes, n); }
    // Reads n waiting bytes: n on success, 0 otherwise.
    virtual int read(std::uint8_t* destination, int n) = 0;
    // Bytes waiting; never blocks.
    virtual int pending() = 0;
    // Throws away whatever input waits.
    virtual void discard_input() = 0;
    // Waits at most `limit` for input, ending as soon as a byte waits. Finer
    // than a millisecond: a look for a stray byte after a reply lasts a
    // character or two.
    virtual void wait_for_input(std::chrono::microseconds limit) = 0;
    void wait_for_input(int milliseconds) { wait_for_input(std::chrono::milliseconds(milliseconds)); }
    // A monotonic clock, from an origin of the line's own: how long a reply
    // took is measured on it.
    virtual std::chrono::nanoseconds now() = 0;
    // DTR and RTS together; false when the line has none to drive.
    virtual bool set_modem_lines(bool active) = 0;

    // A fixed pause of the protocol's.
    virtual void pause(int milliseconds) = 0;
    // A rest while bytes come that cannot all have crossed the line before
    // `wait` is over: no longer than that, finer than a millisecond where the
    // system sleeps that finely.
    virtual void rest(std::chrono::microseconds wait) = 0;
    // A pause an interrupt ends early (by throwing Interrupted).
    virtual void pause_answering_interrupts(int milliseconds) = 0;
    // A safe point: throws Interrupted (common/interrupt.hpp) once an
    // interrupt has been asked for.
    virtual void interrupt_point() = 0;

protected:
    ByteLink() = default;
    ByteLink(const ByteLink&) = default;
    ByteLink& operator=(const ByteLink&) = default;
};

}  // namespace vorla
