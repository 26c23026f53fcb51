#pragma once
// The one channel to the device. Two backends implement it, chosen at build
// time: serial_win32.cpp (Win32 communications API) and serial_posix.cpp
// (termios). Nothing above this header knows which one is in use.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vorla {

struct SerialPort {
    SerialPort();
    ~SerialPort();  // closes a port that is still open
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    struct Native;  // the backend's OS handles
    std::unique_ptr<Native> native;
};

// Every operation below treats a port that reports a hard error (hang-up,
// I/O error, a failed status query on Windows) as gone: it throws Fatal with
// "Fatal: COM port lost (%s:).\n" on standard error, naming the port as the
// open message does. A device that is merely silent is not an error.

// Opens and configures the port: 8N1 at baud_rate, no flow control, queues
// purged, DTR and RTS raised, break cleared. Throws Fatal with
// "Can't Open COM Port (%s:).\n" on standard error when it cannot be opened,
// followed by the reason and this machine's ports (link/port_list.hpp), and
// with "Can't set COM Port (%s:) to %d Bd.\n" when the driver does not take
// the rate (or keeps another); nothing has been sent then.
void serial_open(SerialPort& port, const std::string& port_text, int baud_rate);
// Whether a write the line holds back may end at an interrupt: never in a
// frame, whose rest the device would wait for.
enum class WriteEnd { whole, at_an_interrupt };
// Hands n bytes to the port. A write that the line does not take
// within twice the bytes' time on the line, plus a second for the driver,
// means the port is lost. With WriteEnd::at_an_interrupt an interrupt
// throws Interrupted while the line holds the bytes back.
void serial_write(SerialPort& port, const std::uint8_t* bytes, int n, WriteEnd end = WriteEnd::whole);
// Reads n waiting bytes: n on success, 0 otherwise.
int serial_read(SerialPort& port, std::uint8_t* destination, int n);
// Bytes waiting in the input queue; never blocks. A failed count counts as
// 0, unless the failure itself shows that the port is gone (see above).
int serial_pending(SerialPort& port);
// Throws away whatever waits in the input queue.
void serial_discard_input(SerialPort& port);
// Waits at most `limit` for input to arrive; returns as soon as a byte is
// waiting, so a reply is seen without sitting out the rest of the pause.
void serial_wait_for_input(SerialPort& port, std::chrono::microseconds limit);
void serial_close(SerialPort& port);

// Drives DTR and RTS together, active or inactive. False when the driver
// refuses them: a port without modem lines (a pseudo-terminal, some
// adapters) cannot reset a board.
bool serial_set_modem_lines(SerialPort& port, bool active);
// Sets the line to another rate, once what is still leaving has left.
// Throws Fatal with "Can't set COM Port (%s:) to %d Bd.\n" when the driver
// does not take it.
void serial_set_rate(SerialPort& port, int baud_rate);

// Below this no serial adapter runs, and a rate of 0 would hang the line up
// rather than set a speed; a rate this low is a typing error.
constexpr int MIN_BAUD_RATE = 50;
// Throws Fatal with "Can't set COM Port (%s:) to %d Bd.\n" on standard error
// for a rate below MIN_BAUD_RATE, before any driver is asked: a run checks
// its rates before it opens the port.
void refuse_impossible_rate(const std::string& port_text, int baud_rate);

// A port text this system takes, for hints: "/dev/ttyUSB0", "3".
const char* example_port_text();

// A plain pause; the link's fixed delays use it.
void pause_milliseconds(int milliseconds);
// A pause that is to end before something due after `wait`: finer than a
// millisecond where the system sleeps that finely (POSIX), elsewhere as much
// of it as the timer's ticks allow without running over.
void pause_at_most(std::chrono::microseconds wait);
// A pause a user may want out of (the wait after a reset): an interrupt ends
// it within INTERRUPT_ANSWER_MS by throwing Interrupted (common/interrupt.hpp).
constexpr int INTERRUPT_ANSWER_MS = 10;
void pause_answering_interrupts(int milliseconds);

}  // namespace vorla
