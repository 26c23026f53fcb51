// The COM port through the Win32 communications API.
//
// The handle is not overlapped: every transfer finishes, or gives up, inside
// the call, bounded by the port's time-outs, which are always set here rather
// than taken over from whatever program used the port last. A wait for input
// is a read that returns as soon as a byte arrives, taking whatever has
// arrived by then; those bytes are held until the protocol asks for them.
// Every call into the driver costs a round trip (a system call, and under
// Wine a server request), so each one is made to carry as much as it can.
#include "link/serial_port.hpp"

#include "common/interrupt.hpp"
#include "link/port_list.hpp"
#include "link/serial_backend.hpp"

#include <windows.h>
#include <timeapi.h>

#include <array>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>

namespace vorla {
namespace {

// Longest device path the port text may lead to: what a 256-character
// buffer holds with its terminator.
constexpr std::size_t MAX_DEVICE_PATH = 255;

constexpr DWORD INPUT_QUEUE_BYTES = 8192;
constexpr DWORD OUTPUT_QUEUE_BYTES = 2048;
constexpr DWORD PURGE_EVERYTHING = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr BYTE DATA_BITS = 8;

constexpr UINT TIMER_RESOLUTION_MS = 1;
constexpr DWORD RECEIVE_CHUNK = 256;

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// At the default timer resolution of 15.6 ms a Sleep(1) lasts a whole tick,
// and the link sleeps a few ms after every page: a flash would take about
// twice as long as the device needs. The finer resolution costs power
// system-wide, so it is held only while the port is open.
class FineTimerResolution {
public:
    FineTimerResolution() { timeBeginPeriod(TIMER_RESOLUTION_MS); }
    ~FineTimerResolution() { timeEndPeriod(TIMER_RESOLUTION_MS); }
    FineTimerResolution(const FineTimerResolution&) = delete;
    FineTimerResolution& operator=(const FineTimerResolution&) = delete;
};

// Every field that decides which bytes arrive and whether they may be sent,
// for a raw 8N1 binary line: no flow control of any kind, no parity check,
// nothing replaced or discarded, and no error that stops the driver. A
// terminal program or a "mode COMn" may have left any of them otherwise.
void make_raw_line(DCB& dcb, int baud_rate) {
    dcb.BaudRate = static_cast<DWORD>(baud_rate);
    dcb.ByteSize = DATA_BITS;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
}

// False when the driver refuses the line or keeps another rate than asked.
bool configure_line(HANDLE handle, int baud_rate) {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    GetCommState(handle, &dcb);
    make_raw_line(dcb, baud_rate);
    if (!SetCommState(handle, &dcb)) return false;
    DCB taken{};
    taken.DCBlength = sizeof(DCB);
    return GetCommState(handle, &taken) && taken.BaudRate == dcb.BaudRate;
}

// Reads return at once with what is waiting; with a wait, they return with
// the first byte to arrive within it. A write gets twice the time its bytes
// take on the line plus a constant; only a stalled line needs more.
COMMTIMEOUTS port_timeouts(int baud_rate, DWORD read_wait_ms) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (read_wait_ms > 0) {
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = read_wait_ms;
    }
    timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>(write_budget_per_byte_ms(baud_rate));
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(WRITE_SLACK_MS);
    return timeouts;
}

void raise_control_lines(HANDLE handle) {
    EscapeCommFunction(handle, CLRBREAK);
    EscapeCommFunction(handle, SETDTR);
    EscapeCommFunction(handle, SETRTS);
}

}  // namespace

struct SerialPort::Native {
    UniqueHandle handle;
    std::optional<FineTimerResolution> timer_resolution;
    std::string port_text;
    int baud_rate = 0;
    DWORD read_wait_ms = 0;             // the wait the port's time-outs are set for
    std::deque<std::uint8_t> received;  // taken from the driver, not yet by the protocol
    DWORD queued = 0;                   // in the driver's queue at the last count

    HANDLE get() const { return handle.get(); }
    [[noreturn]] void fail_lost() const { throw_port_lost(port_text); }
    void set_timeouts(DWORD wait_ms) {
        COMMTIMEOUTS timeouts = port_timeouts(baud_rate, wait_ms);
        if (!SetCommTimeouts(get(), &timeouts)) fail_lost();
        read_wait_ms = wait_ms;
    }
    // A read asks for exactly what the driver holds, or, while waiting, for
    // one byte: Wine, for one, ends a read with a wait only after the line
    // has been quiet for the whole wait unless the request is filled.
    void take_from_driver(DWORD count) {
        std::array<std::uint8_t, RECEIVE_CHUNK> chunk;
        DWORD got = 0;
        if (!ReadFile(get(), chunk.data(), std::min(count, RECEIVE_CHUNK), &got, nullptr)) fail_lost();
        received.insert(received.end(), chunk.begin(), chunk.begin() + got);
    }
};

SerialPort::SerialPort() : native(std::make_unique<Native>()) {}

SerialPort::~SerialPort() { serial_close(*this); }

void serial_open(SerialPort& port, const std::string& port_text, int baud_rate) {
    SerialPort::Native& native = *port.native;
    native.port_text = port_text;
    const std::string path = windows_device_path(port_text);
    if (path.size() > MAX_DEVICE_PATH) throw_open_failed(port_text, OpenFailure::not_found);

    const HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw_open_failed(port_text, open_failure_reason(static_cast<long>(GetLastError())));
    }
    native.handle.reset(handle);
    // A COM name can lead to a device that is no serial port at all.
    COMMPROP properties{};
    if (!GetCommProperties(handle, &properties)) throw_open_failed(port_text, OpenFailure::not_serial);
    native.timer_resolution.emplace();
    native.baud_rate = baud_rate;

    DWORD errors = 0;
    ClearCommError(handle, &errors, nullptr);
    SetupComm(handle, INPUT_QUEUE_BYTES, OUTPUT_QUEUE_BYTES);
    PurgeComm(handle, PURGE_EVERYTHING);
    refuse_impossible_rate(port_text, baud_rate);
    if (!configure_line(handle, baud_rate)) throw_rate_refused(port_text, baud_rate);
    native.set_timeouts(0);
    // Clearing the mask first drops any event a previous user left armed.
    SetCommMask(handle, 0);
    SetCommMask(handle, EV_RXCHAR);
    raise_control_lines(handle);
}

namespace {

// How long one piece of a write that may end at an interrupt waits for the
// line: an interrupt is seen no later.
constexpr DWORD INTERRUPT_CHECK_MS = 10;

// The write in pieces, each bounded by INTERRUPT_CHECK_MS, an interrupt
// looked for between them, until the write's whole budget has passed; the
// port's own time-outs are put back on every way out.
void write_answering_interrupts(SerialPort::Native& native, const std::uint8_t* bytes, int n) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(write_budget_ms(native.baud_rate, n));
    COMMTIMEOUTS timeouts = port_timeouts(native.baud_rate, native.read_wait_ms);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = INTERRUPT_CHECK_MS;
    if (!SetCommTimeouts(native.get(), &timeouts)) native.fail_lost();
    // Never throws: it runs while an interrupt or a lost port leaves.
    struct PutBack {
        SerialPort::Native& native;
        ~PutBack() {
            COMMTIMEOUTS own = port_timeouts(native.baud_rate, native.read_wait_ms);
            SetCommTimeouts(native.get(), &own);
        }
    } put_back{native};
    for (int sent = 0; sent < n;) {
        throw_if_interrupted();
        if (std::chrono::steady_clock::now() > deadline) native.fail_lost();
        DWORD written = 0;
        if (!WriteFile(native.get(), bytes + sent, static_cast<DWORD>(n - sent), &written, nullptr)) native.fail_lost();
        sent += static_cast<int>(written);
    }
}

}  // namespace

void serial_write(SerialPort& port, const std::uint8_t* bytes, int n, WriteEnd end) {
    SerialPort::Native& native = *port.native;
    if (end == WriteEnd::at_an_interrupt) return write_answering_interrupts(native, bytes, n);
    DWORD written = 0;
    // A write that ends early ran into its time-out: the line is stalled
    // (flow held off, adapter wedged), and waiting on would never end.
    if (!WriteFile(native.get(), bytes, static_cast<DWORD>(n), &written, nullptr) || written != static_cast<DWORD>(n)) {
        native.fail_lost();
    }
}

int serial_read(SerialPort& port, std::uint8_t* destination, int n) {
    SerialPort::Native& native = *port.native;
    if (native.received.size() < static_cast<std::size_t>(n) && native.queued > 0) {
        native.take_from_driver(native.queued);
        native.queued = 0;
    }
    if (native.received.size() < static_cast<std::size_t>(n)) return 0;
    std::copy_n(native.received.begin(), n, destination);
    native.received.erase(native.received.begin(), native.received.begin() + n);
    return n;
}

int serial_pending(SerialPort& port) {
    SerialPort::Native& native = *port.native;
    if (!native.received.empty()) return static_cast<int>(native.received.size());
    DWORD errors = 0;
    COMSTAT status{};
    // The status query only fails once the device itself is gone, typically
    // a USB adapter pulled out mid-run; polling on would hang the run.
    if (!ClearCommError(native.get(), &errors, &status)) native.fail_lost();
    native.queued = status.cbInQue;
    return static_cast<int>(status.cbInQue);
}

// Bytes already taken from the driver are input as much as those still in
// its queue.
void serial_discard_input(SerialPort& port) {
    SerialPort::Native& native = *port.native;
    PurgeComm(native.get(), PURGE_RXCLEAR);
    native.received.clear();
    native.queued = 0;
}

void serial_wait_for_input(SerialPort& port, std::chrono::microseconds limit) {
    SerialPort::Native& native = *port.native;
    if (!native.received.empty()) return;
    const auto whole = std::chrono::floor<std::chrono::milliseconds>(limit);
    if (whole < limit) {
        // The port's time-outs count whole milliseconds: a finer wait looks
        // at the driver's queue until it is over.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (serial_pending(port) == 0 && std::chrono::steady_clock::now() < end) {
        }
        return;
    }
    const DWORD wait_ms = static_cast<DWORD>(whole.count());
    if (native.read_wait_ms != wait_ms) native.set_timeouts(wait_ms);
    native.take_from_driver(1);
}

// The DCB leaves DTR and RTS under these calls' control (DTR_CONTROL_ENABLE,
// RTS_CONTROL_ENABLE); a driver without modem lines fails them.
bool serial_set_modem_lines(SerialPort& port, bool active) {
    const HANDLE handle = port.native->get();
    const bool dtr = EscapeCommFunction(handle, active ? SETDTR : CLRDTR) != 0;
    const bool rts = EscapeCommFunction(handle, active ? SETRTS : CLRRTS) != 0;
    return dtr && rts;
}

// Output still in the driver's queue would leave at the new rate, garbled.
void serial_set_rate(SerialPort& port, int baud_rate) {
    SerialPort::Native& native = *port.native;
    FlushFileBuffers(native.get());
    refuse_impossible_rate(native.port_text, baud_rate);
    if (!configure_line(native.get(), baud_rate)) throw_rate_refused(native.port_text, baud_rate);
    native.baud_rate = baud_rate;
    native.set_timeouts(native.read_wait_ms);
}

void serial_close(SerialPort& port) {
    SerialPort::Native& native = *port.native;
    native.handle.reset();
    native.received.clear();
    native.queued = 0;
    native.timer_resolution.reset();
}

void pause_milliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

// Sleep counts whole milliseconds and may last a tick of the timer longer
// than asked: it is asked for a tick less than the whole milliseconds, and
// the rest is left to the waits after it.
void pause_at_most(std::chrono::microseconds wait) {
    const auto whole = std::chrono::floor<std::chrono::milliseconds>(wait).count() - TIMER_RESOLUTION_MS;
    if (whole > 0) pause_milliseconds(static_cast<int>(whole));
}

// Windows knows a port only by its COM number.
bool port_text_names_a_path(const std::string&) { return false; }

const char* example_port_text() { return "3"; }

}  // namespace vorla
