#include "auto_reset.hpp"

#include "modem_report.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstring>

namespace vchip {
namespace {

// The watchdog oscillator's time-outs the SUT bits choose between, at 5 V.
constexpr double NO_TIME_OUT_MS = 0.0;
constexpr double SHORT_TIME_OUT_MS = 4.1;
constexpr double LONG_TIME_OUT_MS = 65.0;
// Every delay from reset adds 14 clocks to the time-out.
constexpr Cycles DELAY_CLOCKS = 14;
constexpr unsigned RESERVED_SUT = 3;

constexpr bool is_crystal(unsigned cksel) { return (cksel & 0x08) != 0; }
// External clock (0000), internal RC at 4 MHz (0010) or 8 MHz (0100), and the
// 128 kHz watchdog oscillator (0110) share one table; the odd codes below
// 1000 are reserved.
constexpr bool is_oscillator_without_crystal(unsigned cksel) { return cksel <= 0x06 && (cksel & 1) == 0; }

double time_out_ms(unsigned cksel, unsigned sut) {
    if (is_crystal(cksel)) {
        // CKSEL0 and SUT together: ceramic resonators, then crystals.
        constexpr double CRYSTAL_TIME_OUTS[] = {SHORT_TIME_OUT_MS, LONG_TIME_OUT_MS, NO_TIME_OUT_MS,
                                                SHORT_TIME_OUT_MS, LONG_TIME_OUT_MS, NO_TIME_OUT_MS,
                                                SHORT_TIME_OUT_MS, LONG_TIME_OUT_MS};
        return CRYSTAL_TIME_OUTS[(cksel & 1) << 2 | sut];
    }
    if (is_oscillator_without_crystal(cksel) && sut != RESERVED_SUT) {
        constexpr double TIME_OUTS[] = {NO_TIME_OUT_MS, SHORT_TIME_OUT_MS, LONG_TIME_OUT_MS};
        return TIME_OUTS[sut];
    }
    throw bootsim::BadInput("the low fuse selects a reserved clock or start-up setting");
}

}  // namespace

ResetLine parse_reset_line(std::string_view text) {
    if (text == "dtr") return ResetLine::dtr;
    if (text == "rts") return ResetLine::rts;
    if (text == "none") return ResetLine::none;
    throw bootsim::BadInput("--auto-reset takes dtr, rts or none, not '" + std::string(text) + "'");
}

ModemSocket::ModemSocket(std::filesystem::path path)
    : path_(std::move(path)), socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    if (!socket_.is_open()) bootsim::throw_errno("cannot make the modem-line socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.native().size() >= sizeof address.sun_path) {
        throw bootsim::BadInput("the modem-line socket's path is too long: " + path_.string());
    }
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        bootsim::throw_errno("cannot bind the modem-line socket " + path_.string());
    }
}

ModemSocket::~ModemSocket() { ::unlink(path_.c_str()); }

std::vector<std::uint8_t> ModemSocket::take_reports() {
    std::vector<std::uint8_t> reports;
    std::uint8_t lines = 0;
    while (::recv(socket_.get(), &lines, sizeof lines, 0) == static_cast<ssize_t>(sizeof lines)) {
        reports.push_back(lines);
    }
    return reports;
}

bool AutoResetCircuit::lines_changed(std::uint8_t lines) {
    const std::uint8_t watched = line_ == ResetLine::dtr ? MODEM_DTR : line_ == ResetLine::rts ? MODEM_RTS : 0;
    const bool was_active = active_;
    active_ = (lines & watched) != 0;
    return active_ && !was_active;
}

Cycles reset_delay(const Fuses& fuses) {
    const double milliseconds = time_out_ms(fuses.clock_select(), fuses.start_up_time());
    return DELAY_CLOCKS + static_cast<Cycles>(milliseconds * CLOCK_HZ / 1000.0 + 0.5);
}

std::string describe_lines(std::uint8_t lines) {
    const auto state = [&](std::uint8_t line) { return (lines & line) != 0 ? "active" : "inactive"; };
    return std::string("DTR ") + state(MODEM_DTR) + ", RTS " + state(MODEM_RTS);
}

}  // namespace vchip
