// A virtual ATtiny2313 on a pseudo-terminal: libsimavr runs the real firmware
// (the bootloader, and whatever application it starts) at 7.3728 MHz in step
// with the wall clock, and its UART talks to the host over a serial line that
// keeps to the rate and framing both ends have set.

#include "flash_file.hpp"
#include "pty_terminal.hpp"
#include "auto_reset.hpp"
#include "bad_write.hpp"
#include "host_noise.hpp"
#include "core.hpp"
#include "fuses.hpp"
#include "line.hpp"
#include "line_fault.hpp"
#include "log.hpp"
#include "power_cut.hpp"

#include <array>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>

namespace vchip {
namespace {

using namespace std::chrono_literals;
using bootsim::BadInput;
using bootsim::UniqueFd;

constexpr int EXIT_BAD_INPUT = 2;
constexpr int RESET_SIGNAL = SIGUSR1;
constexpr int POWER_SIGNAL = SIGUSR2;
// How far the chip may run ahead of the wall clock before it waits: a host
// byte that arrives meanwhile reaches the firmware at most this late, a
// few characters' time at the fastest rate and far inside every wait of the
// protocol. Each wait costs a wake-up, and wake-ups, not the chip's
// instructions, took most of its processor time at a fifth of this.
constexpr Nanos RUN_AHEAD = 500us;
// A chip that fell further behind than this (a busy machine) goes on from
// where it is instead of racing to catch up.
constexpr Nanos LARGEST_LAG = 10ms;
// How long a chip without power sleeps when neither the host nor a signal wakes it.
constexpr Nanos UNPOWERED_WAIT = 1s;

struct Options {
    std::optional<std::filesystem::path> flash_in;
    std::optional<std::filesystem::path> flash_out;
    std::optional<std::filesystem::path> log;
    std::optional<std::filesystem::path> modem_socket;
    ResetLine auto_reset = ResetLine::none;
    Fuses fuses;
    LineFaultKind line_fault = LineFaultKind::none;
    std::optional<PowerCut> power_cut;
    std::optional<BadWrite> bad_write;
    std::optional<HostNoise> host_noise;
    std::optional<int> uptime_mark_ms;
    bool help = false;
};

// The longest --uptime-mark: a minute of the chip's time.
constexpr int LONGEST_UPTIME_MARK_MS = 60'000;

int parse_uptime_mark(std::string_view text) {
    int ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || ms < 1 ||
        ms > LONGEST_UPTIME_MARK_MS) {
        throw BadInput("bad --uptime-mark: '" + std::string(text) + "' (milliseconds, 1 to 60000)");
    }
    return ms;
}

void print_help(std::ostream& out) {
    out << "usage: virtual_chip --flash-in FILE [--flash-out FILE] [--log FILE] [--low-fuse HEX]\n"
           "                    [--high-fuse HEX] [--extended-fuse HEX] [--line-fault KIND]\n"
           "                    [--modem-socket PATH [--auto-reset LINE]]\n"
           "                    [--power-cut MOMENT] [--bad-write ADDRESS[:N]] [--uptime-mark MS]\n"
           "                    [--host-noise K:BYTE]\n"
           "Runs an ATtiny2313 at 7.3728 MHz with the flash from FILE (Intel HEX if it ends\n"
           "in .hex, else 2048 raw bytes: the bootloader image alone, or a whole flash), its\n"
           "UART on a pseudo-terminal, and prints \"PTY <slave path>\" once it is ready.\n"
           "SIGUSR1 resets the chip (the flash stays). SIGUSR2 switches its power off and on\n"
           "again (the flash stays, everything else starts as at power-up), and switches on\n"
           "a chip that --power-cut left without power. SIGTERM or SIGINT ends it.\n\n"
           "  --flash-in FILE    the flash at power-up\n"
           "  --flash-out FILE   write the 2048 flash bytes raw to FILE on exit\n"
           "  --log FILE         log resets, power cuts, the application's output,\n"
           "                     characters the line garbled or the chip lost, and each\n"
           "                     rule of the datasheet's self-programming and watchdog\n"
           "                     chapters the code broke (\"rule broken: RULE: ...\")\n"
           "  --low-fuse HEX, --high-fuse HEX, --extended-fuse HEX\n"
           "                     the fuse bytes as a programmer burns them (a 0 bit is\n"
           "                     programmed; defaults FD, DB, FE): WDTON (high bit 4)\n"
           "                     keeps the watchdog on, SELFPRGEN (extended bit 0) allows SPM,\n"
           "                     SUT and CKSEL (low fuse) time the start after a pin reset\n"
           "  --line-fault KIND  until the host first writes, the chip's RXD is held-low,\n"
           "                     carries another device's bytes (other-talker), or is\n"
           "                     floating (noise unless the pull-up is on)\n"
           "  --modem-socket PATH  receive the port's DTR and RTS on this socket from\n"
           "                     the modem-line library (libmodem_lines.so, preloaded\n"
           "                     into the program that opens the port)\n"
           "  --auto-reset LINE  dtr, rts or none (default): the board's auto-reset\n"
           "                     circuit; the line going active resets the chip\n"
           "  --power-cut MOMENT erased:K, written:K, erasing:K[:SEED] or writing:K[:SEED]:\n"
           "                     cut the power during the K-th page programming, after the\n"
           "                     page's erase and before its write (the page is left\n"
           "                     erased), right after its write, or in the middle of its\n"
           "                     erase or write (the page is left torn: its first half\n"
           "                     done, its second half garbage; with SEED, each bit the\n"
           "                     operation changes made it or not, as SEED's generator\n"
           "                     chooses); the flash stays as it\n"
           "                     is at that instant, and the chip stays off until SIGUSR2\n"
           "  --bad-write ADDRESS[:N]\n"
           "                     the N-th write (default 1) of the page at ADDRESS (hex)\n"
           "                     stores one byte wrong (the page's byte 16 with its lowest\n"
           "                     bit flipped) and is answered as a good one; once only\n"
           "  --host-noise K:BYTE\n"
           "                     as the K-th page erase begins, the character BYTE (hex),\n"
           "                     which the chip never sent, reaches the host: noise while\n"
           "                     the CPU is halted for the page's erase and write\n"
           "  --uptime-mark MS   log \"up MS ms\" once the chip has run MS milliseconds of its\n"
           "                     own time since power-up or power-on (a busy machine holds\n"
           "                     that time back against the wall clock)\n"
           "  --help             show this text\n"
           "Exit status: 0 normally, 1 on a system failure, 2 on bad options or input.\n";
}

Options parse_options(std::span<const char* const> arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        if (name == "--help") {
            options.help = true;
            continue;
        }
        std::uint8_t* fuse = name == "--low-fuse"        ? &options.fuses.low
                             : name == "--high-fuse"     ? &options.fuses.high
                             : name == "--extended-fuse" ? &options.fuses.extended
                                                         : nullptr;
        const bool takes_value = fuse != nullptr || name == "--line-fault" || name == "--auto-reset" ||
                                 name == "--power-cut" || name == "--bad-write" || name == "--uptime-mark" ||
                                 name == "--host-noise";
        if (takes_value && i + 1 == arguments.size()) {
            throw BadInput(std::string(name) + " needs a value");
        }
        if (fuse != nullptr) {
            *fuse = parse_fuse_byte(name, arguments[++i]);
            continue;
        }
        if (name == "--power-cut") {
            options.power_cut = PowerCut::parse(arguments[++i]);
            continue;
        }
        if (name == "--bad-write") {
            options.bad_write = BadWrite::parse(arguments[++i]);
            continue;
        }
        if (name == "--host-noise") {
            options.host_noise = HostNoise::parse(arguments[++i]);
            continue;
        }
        if (name == "--uptime-mark") {
            options.uptime_mark_ms = parse_uptime_mark(arguments[++i]);
            continue;
        }
        if (name == "--line-fault") {
            options.line_fault = parse_line_fault(arguments[++i]);
            continue;
        }
        if (name == "--auto-reset") {
            options.auto_reset = parse_reset_line(arguments[++i]);
            continue;
        }
        std::optional<std::filesystem::path>* target = name == "--flash-in"       ? &options.flash_in
                                                       : name == "--flash-out"    ? &options.flash_out
                                                       : name == "--log"          ? &options.log
                                                       : name == "--modem-socket" ? &options.modem_socket
                                                                                  : nullptr;
        if (target == nullptr) {
            throw BadInput("unknown option '" + std::string(name) + "' (see --help)");
        }
        if (i + 1 == arguments.size()) {
            throw BadInput(std::string(name) + " needs FILE");
        }
        *target = arguments[++i];
    }
    if (!options.help && !options.flash_in) {
        throw BadInput("--flash-in is required: a chip without its bootloader does nothing");
    }
    if (options.auto_reset != ResetLine::none && !options.modem_socket) {
        throw BadInput("--auto-reset needs --modem-socket: the circuit hangs on the port's modem lines");
    }
    // The circuit's resets wait the start-up time: a reserved clock selection
    // is refused here, not at the first reset.
    if (options.auto_reset != ResetLine::none) reset_delay(options.fuses);
    return options;
}

UniqueFd take_signals() {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGTERM, SIGINT, RESET_SIGNAL, POWER_SIGNAL}) {
        sigaddset(&handled, signal);
    }
    if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
        bootsim::throw_errno("cannot block the signals");
    }
    UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.is_open()) {
        bootsim::throw_errno("cannot receive the signals");
    }
    return signals;
}

// The library prints on standard output; only the PTY line may go there.
UniqueFd keep_standard_output_for_the_announcement() {
    UniqueFd announcement(::dup(STDOUT_FILENO));
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return announcement;
}

void announce(const UniqueFd& out, const std::string& slave_path) {
    const std::string line = "PTY " + slave_path + "\n";
    [[maybe_unused]] const ssize_t written = ::write(out.get(), line.data(), line.size());
}

class Board {
public:
    Board(const bootsim::Flash& flash, const Options& options, bootsim::Pty& pty, ChipLog& log)
        : log_(log),
          chip_(flash, options.fuses, [this](const Transmission& sent) { sent_.push_back(sent); }),
          clock_(bootsim::monotonic_now()),
          line_(pty, chip_, clock_, log_, LineFault(options.line_fault)),
          uptime_mark_ms_(options.uptime_mark_ms) {
        // Firmware that breaks a rule the silicon states may still work on
        // this model, not on every chip: the log says so, and tests fail on it.
        chip_.report_broken_rules([this](const std::string& rule) { log_.event("rule broken: " + rule); });
        log_.event("power-up");
        arm_uptime_mark();
    }

    void reset() {
        if (chip_.without_power()) {
            return;
        }
        chip_.reset();
        in_application_ = false;
        log_.flush_application_text();
        log_.event("reset");
    }

    // A pulse on the RESET pin: the chip starts after `delay`.
    void reset_by_pin(Cycles delay) {
        if (chip_.without_power()) {
            return;
        }
        chip_.reset(delay);
        in_application_ = false;
        log_.flush_application_text();
        char text[80];
        std::snprintf(text, sizeof text, "reset by the auto-reset circuit; starts after %.1f ms",
                      static_cast<double>(delay) * 1000.0 / CLOCK_HZ);
        log_.event(text);
    }

    void modem_lines_changed(std::uint8_t lines) { log_.event("modem lines: " + describe_lines(lines)); }

    // The power fails at the moment `cut` picks.
    void cut_power_at(PowerCut cut) {
        chip_.watch_flash([this, cut](PageProgramming& programming) mutable {
            if (!cut.strikes_after(programming)) {
                return false;
            }
            log_.flush_application_text();
            log_.event(cut.description());
            return true;
        });
    }

    // One page write goes wrong as `bad` picks.
    void spoil_write(BadWrite bad) {
        chip_.watch_flash([this, bad](PageProgramming& programming) mutable {
            if (bad.spoils(programming)) log_.event(bad.description());
            return false;
        });
    }

    // A character the chip never sent reaches the host as `noise` picks.
    void send_noise_to_host(HostNoise noise) {
        chip_.watch_flash([this, noise](PageProgramming& programming) mutable {
            const std::optional<std::uint8_t> byte = noise.strikes_after(programming);
            if (!byte) return false;
            line_.noise_to_host(programming.began, *byte);
            log_.event(noise.description());
            return false;
        });
    }

    // Off (if it was on) and on again.
    void power_on(Nanos now) {
        if (!chip_.without_power()) {
            log_.flush_application_text();
            log_.event("power cut");
            line_.power_off();
        }
        chip_.power_on();
        clock_.catch_up(chip_.cycle(), now);
        in_application_ = false;
        log_.event("power on");
        arm_uptime_mark();
    }

    // Runs the chip up to a little ahead of `now`, stopping wherever a
    // character arrives; returns when it next has to run.
    Nanos run(Nanos now) {
        if (chip_.without_power()) {
            line_.drop_host_bytes();
            return now + UNPOWERED_WAIT;
        }
        // Caught up first: what the host wrote while the chip was behind
        // reaches it now, not as late again as the chip was behind.
        if (clock_.wall_time_of(chip_.cycle()) + LARGEST_LAG < now) {
            clock_.catch_up(chip_.cycle(), now);
        }
        line_.take_host_bytes(now);
        const Cycles horizon = clock_.cycle_at(now + RUN_AHEAD);
        line_.deliver_to_chip();
        while (chip_.cycle() < horizon) {
            const std::optional<Cycles> arrival = line_.next_arrival();
            chip_.run_until(arrival && *arrival > chip_.cycle() ? std::min(*arrival, horizon) : horizon);
            if (chip_.without_power()) {
                // What had left the chip by then still reaches the host.
                pass_on_sent_characters();
                line_.deliver_to_host(clock_.wall_time_of(chip_.cycle()));
                line_.power_off();
                return now;
            }
            line_.deliver_to_chip();
            pass_on_sent_characters();
            note_who_runs();
            note_uptime();
        }
        const std::optional<Nanos> next_to_host = line_.deliver_to_host(bootsim::monotonic_now());
        const Nanos caught_up = clock_.wall_time_of(chip_.cycle()) - RUN_AHEAD / 2;
        return next_to_host ? std::min(*next_to_host, caught_up) : caught_up;
    }

    bootsim::Flash flash() const { return chip_.flash(); }

private:
    void pass_on_sent_characters() {
        for (const Transmission& sent : sent_) {
            line_.chip_sent(sent);
        }
        sent_.clear();
    }

    void note_who_runs() {
        for (; watchdog_resets_noted_ < chip_.watchdog_resets(); ++watchdog_resets_noted_) {
            log_.event("watchdog reset");
        }
        if (chip_.in_application() != in_application_) {
            in_application_ = !in_application_;
            log_.event(in_application_ ? "application started" : "bootloader entered");
        }
        if (!chip_.running() && !stopped_noted_) {
            log_.event("CPU stopped");
        }
        stopped_noted_ = !chip_.running();
    }

    void arm_uptime_mark() {
        if (uptime_mark_ms_) uptime_mark_due_ = chip_.cycle() + Cycles{CLOCK_HZ} * *uptime_mark_ms_ / 1000;
    }

    void note_uptime() {
        if (!uptime_mark_due_ || chip_.cycle() < *uptime_mark_due_) return;
        log_.event("up " + std::to_string(*uptime_mark_ms_) + " ms");
        uptime_mark_due_.reset();
    }

    ChipLog& log_;
    std::vector<Transmission> sent_;
    Chip chip_;
    Clock clock_;
    Line line_;
    bool in_application_ = false;
    bool stopped_noted_ = false;
    std::uint64_t watchdog_resets_noted_ = 0;
    std::optional<int> uptime_mark_ms_;
    std::optional<Cycles> uptime_mark_due_;
};

// In rising precedence: a power cycle includes a reset, and ending beats both.
enum class Request { none, reset, power, stop };

Request take_request(const UniqueFd& signals) {
    signalfd_siginfo info{};
    Request request = Request::none;
    while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const Request asked = info.ssi_signo == RESET_SIGNAL   ? Request::reset
                              : info.ssi_signo == POWER_SIGNAL ? Request::power
                                                               : Request::stop;
        request = std::max(request, asked);
    }
    return request;
}

// `modem`: the modem-line socket, or -1 (poll skips it).
void wait_until(Nanos wake, const bootsim::Pty& pty, const UniqueFd& signals, int modem) {
    const Nanos left = wake - bootsim::monotonic_now();
    if (left <= Nanos{0}) {
        return;
    }
    std::array<pollfd, 3> watched{{
        {.fd = pty.master(), .events = POLLIN, .revents = 0},
        {.fd = signals.get(), .events = POLLIN, .revents = 0},
        {.fd = modem, .events = POLLIN, .revents = 0},
    }};
    const timespec timeout{.tv_sec = static_cast<time_t>(left / 1s), .tv_nsec = static_cast<long>((left % 1s).count())};
    ::ppoll(watched.data(), watched.size(), &timeout, nullptr);
}

int run(int argc, const char* const* argv) {
    const UniqueFd signals = take_signals();
    const Options options = parse_options(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (options.help) {
        print_help(std::cout);
        return EXIT_SUCCESS;
    }
    const bootsim::Flash flash = bootsim::load_flash(*options.flash_in);
    ChipLog log = options.log ? ChipLog(*options.log) : ChipLog();
    const UniqueFd announcement = keep_standard_output_for_the_announcement();
    // Waits of a fraction of a character time need a timer slack below the default 50 us.
    ::prctl(PR_SET_TIMERSLACK, 1UL);

    bootsim::Pty pty = bootsim::Pty::open(bootsim::LineState::fresh);
    Board board(flash, options, pty, log);
    std::optional<ModemSocket> modem;
    if (options.modem_socket) modem.emplace(*options.modem_socket);
    AutoResetCircuit circuit(options.auto_reset);
    const Cycles start_up = options.auto_reset != ResetLine::none ? reset_delay(options.fuses) : 0;
    // A write that went wrong may still be cut short by the power.
    if (options.bad_write) board.spoil_write(*options.bad_write);
    if (options.host_noise) board.send_noise_to_host(*options.host_noise);
    if (options.power_cut) {
        board.cut_power_at(*options.power_cut);
    }
    announce(announcement, pty.slave_path());
    for (Request request = Request::none; request != Request::stop; request = take_request(signals)) {
        if (request == Request::reset) {
            board.reset();
        } else if (request == Request::power) {
            board.power_on(bootsim::monotonic_now());
        }
        for (const std::uint8_t lines : modem ? modem->take_reports() : std::vector<std::uint8_t>{}) {
            board.modem_lines_changed(lines);
            if (circuit.lines_changed(lines)) board.reset_by_pin(start_up);
        }
        wait_until(board.run(bootsim::monotonic_now()), pty, signals, modem ? modem->fd() : -1);
    }
    log.flush_application_text();
    if (options.flash_out) {
        bootsim::save_flash(*options.flash_out, board.flash());
    }
    return EXIT_SUCCESS;
}

}  // namespace
}  // namespace vchip

int main(int argc, char** argv) {
    try {
        return vchip::run(argc, argv);
    } catch (const bootsim::BadInput& error) {
        std::cerr << "virtual_chip: " << error.what() << '\n';
        return vchip::EXIT_BAD_INPUT;
    } catch (const std::exception& error) {
        std::cerr << "virtual_chip: " << error.what() << '\n';
        return EXIT_FAILURE;
    }
}
