// The COM port through the Win32 communications API.
//
// The port is opened without FILE_FLAG_OVERLAPPED, so ReadFile and WriteFile
// normally finish before they return; the overlapped records give a driver
// that still reports a transfer as pending an event to finish it on. No
// time-outs are set on the port: a read is issued only for bytes already
// waiting, and all waiting for the device happens in serial_wait_for_input.
#include "link/serial_port.hpp"

#include "common/fatal.hpp"
#include "link/port_list.hpp"

#include <windows.h>
#include <timeapi.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>

namespace vorla {
namespace {

constexpr char DEVICE_PATH_FORMAT[] = "\\\\.\\COM%s";
constexpr std::size_t DEVICE_PATH_PREFIX_LENGTH = sizeof DEVICE_PATH_FORMAT - sizeof "%s";
constexpr std::size_t DEVICE_PATH_BUFFER_SIZE = 256;
static_assert(DEVICE_PATH_PREFIX_LENGTH + MAX_PORT_TEXT + 1 == DEVICE_PATH_BUFFER_SIZE);

constexpr char OPEN_FAILED_MESSAGE[] = "Can't Open COM Port (%s:).\n";
constexpr char PORT_LOST_MESSAGE[] = "Fatal: COM port lost (%s:).\n";

constexpr DWORD INPUT_QUEUE_BYTES = 8192;
constexpr DWORD OUTPUT_QUEUE_BYTES = 2048;
constexpr DWORD PURGE_EVERYTHING = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr BYTE DATA_BITS = 8;

constexpr UINT TIMER_RESOLUTION_MS = 1;
constexpr DWORD INPUT_POLL_STEP_MS = 1;

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// At the default timer resolution of 15.6 ms a Sleep(1) lasts a whole tick,
// and the link sleeps 1 ms between polls and a few ms after every page: a
// flash would take about twice as long as the device needs. The finer
// resolution costs power system-wide, so it is held only while the port is
// open.
class FineTimerResolution {
public:
    FineTimerResolution() { timeBeginPeriod(TIMER_RESOLUTION_MS); }
    ~FineTimerResolution() { timeEndPeriod(TIMER_RESOLUTION_MS); }
    FineTimerResolution(const FineTimerResolution&) = delete;
    FineTimerResolution& operator=(const FineTimerResolution&) = delete;
};

[[noreturn]] void fail_port(const char* message, const std::string& display_name) {
    throw Fatal(Stream::err, format_text(message, display_name.c_str()));
}

[[noreturn]] void fail_open(const std::string& display_name, OpenFailure reason) {
    throw Fatal(Stream::err, format_text(OPEN_FAILED_MESSAGE, display_name.c_str()) + open_failure_notes(reason));
}

UniqueHandle create_manual_reset_event(bool signalled) {
    return UniqueHandle(CreateEventA(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr));
}

void configure_line(HANDLE handle, DCB& dcb, int baud_rate) {
    dcb = DCB{};
    dcb.DCBlength = sizeof(DCB);
    // Whatever the driver reports for flow control and the special
    // characters is kept; only the framing and the rate are ours.
    GetCommState(handle, &dcb);
    dcb.ByteSize = DATA_BITS;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.BaudRate = static_cast<DWORD>(baud_rate);
    SetCommState(handle, &dcb);
}

void raise_control_lines(HANDLE handle) {
    EscapeCommFunction(handle, CLRBREAK);
    EscapeCommFunction(handle, SETDTR);
    EscapeCommFunction(handle, SETRTS);
}

void prepare_record(OVERLAPPED& record, const UniqueHandle& event) {
    record = OVERLAPPED{};
    record.hEvent = event.get();
}

}  // namespace

struct SerialPort::Native {
    UniqueHandle handle;
    UniqueHandle read_event;
    UniqueHandle write_event;
    std::optional<FineTimerResolution> timer_resolution;
    OVERLAPPED read_record{};
    OVERLAPPED write_record{};
    DCB dcb{};
    std::string display_name;
};

SerialPort::SerialPort() : native(std::make_unique<Native>()) {}

SerialPort::~SerialPort() { serial_close(*this); }

int serial_open(SerialPort& port, const std::string& port_text, int baud_rate) {
    SerialPort::Native& native = *port.native;
    native.display_name = port_display_name(port_text);
    if (port_text.size() > MAX_PORT_TEXT) {
        fail_open(native.display_name, OpenFailure::not_found);
    }
    std::array<char, DEVICE_PATH_BUFFER_SIZE> path{};
    std::snprintf(path.data(), path.size(), DEVICE_PATH_FORMAT, port_text.c_str());

    const HANDLE handle = CreateFileA(path.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail_open(native.display_name, open_failure_reason(static_cast<long>(GetLastError())));
    }
    native.handle.reset(handle);
    // A COM name can lead to a device that is no serial port at all.
    COMMPROP properties{};
    if (!GetCommProperties(handle, &properties)) {
        fail_open(native.display_name, OpenFailure::not_serial);
    }
    native.timer_resolution.emplace();
    native.read_event = create_manual_reset_event(false);
    native.write_event = create_manual_reset_event(true);

    DWORD errors = 0;
    ClearCommError(handle, &errors, nullptr);
    SetupComm(handle, INPUT_QUEUE_BYTES, OUTPUT_QUEUE_BYTES);
    PurgeComm(handle, PURGE_EVERYTHING);
    configure_line(handle, native.dcb, baud_rate);
    // Clearing the mask first drops any event a previous user left armed.
    SetCommMask(handle, 0);
    SetCommMask(handle, EV_RXCHAR);
    raise_control_lines(handle);
    return 0;
}

int serial_write(SerialPort& port, const std::uint8_t* bytes, int n) {
    SerialPort::Native& native = *port.native;
    prepare_record(native.write_record, native.write_event);
    DWORD written = 0;
    if (!WriteFile(native.handle.get(), bytes, static_cast<DWORD>(n), &written,
                   &native.write_record) &&
        GetLastError() == ERROR_IO_PENDING) {
        DWORD done = 0;
        GetOverlappedResult(native.handle.get(), &native.write_record, &done, FALSE);
    }
    return n;
}

int serial_write_byte(SerialPort& port, std::uint8_t byte) {
    serial_write(port, &byte, 1);
    return 0;
}

int serial_read(SerialPort& port, std::uint8_t* destination, int n) {
    SerialPort::Native& native = *port.native;
    prepare_record(native.read_record, native.read_event);
    const DWORD wanted = static_cast<DWORD>(n);
    DWORD got = 0;
    if (ReadFile(native.handle.get(), destination, wanted, &got, &native.read_record)) {
        return got == wanted ? n : 0;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return 0;
    }
    WaitForSingleObject(native.read_event.get(), INFINITE);
    const bool finished =
        GetOverlappedResult(native.handle.get(), &native.read_record, &got, FALSE);
    return finished && got == wanted ? n : 0;
}

int serial_pending(SerialPort& port) {
    SerialPort::Native& native = *port.native;
    DWORD errors = 0;
    COMSTAT status{};
    // The status query only fails once the device itself is gone, typically
    // a USB adapter pulled out mid-run; polling on would hang the run.
    if (!ClearCommError(native.handle.get(), &errors, &status)) {
        fail_port(PORT_LOST_MESSAGE, native.display_name);
    }
    return static_cast<int>(status.cbInQue);
}

// The handle is not overlapped, so WaitCommEvent would block until a byte
// came, with no way to give up on a silent device; polling the input queue
// in 1 ms steps notices a reply within a step instead.
void serial_wait_for_input(SerialPort& port, int milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline && serial_pending(port) == 0) {
        Sleep(INPUT_POLL_STEP_MS);
    }
}

void serial_close(SerialPort& port) {
    SerialPort::Native& native = *port.native;
    native.write_event.reset();
    native.read_event.reset();
    native.handle.reset();
    native.timer_resolution.reset();
}

void pause_milliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

std::string port_display_name(const std::string& port_text) { return "COM" + port_text; }

}  // namespace vorla
