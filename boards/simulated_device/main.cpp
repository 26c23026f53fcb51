// A stand-in for the target's serial bootloader, for tests and benchmarks of
// the host tool without hardware: it serves the bootloader protocol on a
// pseudo-terminal, with the line timing of a real UART, and can misbehave on
// request.

#include "device.hpp"
#include "flash_file.hpp"
#include "frames.hpp"
#include "log.hpp"
#include "options.hpp"
#include "wire.hpp"

#include <csignal>
#include <iostream>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>

namespace bootsim {
namespace {

using namespace std::chrono_literals;

constexpr int EXIT_BAD_INPUT = 2;
constexpr Nanos TRANSIENT_ERROR_PAUSE = 10ms;
constexpr std::size_t RECEIVE_CHUNK = 256;

// The stop signals are taken from a descriptor instead of a handler, so that
// stopping is an ordinary event of the main loop.
UniqueFd take_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        throw_errno("cannot block the stop signals");
    }
    UniqueFd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!signals.is_open()) {
        throw_errno("cannot receive the stop signals");
    }
    return signals;
}

// Lets a test point the host at a fixed name; removed again on exit unless
// someone has pointed it elsewhere meanwhile.
class PtyLink {
public:
    PtyLink(std::filesystem::path link, const std::string& target) : link_(std::move(link)), target_(target) {
        const auto status = std::filesystem::symlink_status(link_);
        if (std::filesystem::is_symlink(status)) {
            std::filesystem::remove(link_);
        } else if (std::filesystem::exists(status)) {
            throw BadInput(link_.string() + " exists and is not a symbolic link");
        }
        std::filesystem::create_symlink(target_, link_);
    }
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;
    ~PtyLink() {
        std::error_code ignored;
        if (std::filesystem::read_symlink(link_, ignored) == target_) {
            std::filesystem::remove(link_, ignored);
        }
    }

private:
    std::filesystem::path link_;
    std::filesystem::path target_;
};

Nanos program_time(const Options& options) {
    if (options.instant) {
        return Nanos{0};
    }
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double, std::milli>(options.program_ms));
}

class Session final : public FrameParser::Sink {
public:
    Session(Device& device, Wire& wire, FrameLog& log, const Options& options)
        : device_(device),
          wire_(wire),
          log_(log),
          program_time_(program_time(options)),
          reply_hold_(options.instant ? Nanos{0} : options.reply_hold),
          hangup_after_(options.hangup_after),
          stall_after_(options.stall_after),
          stray_after_(options.stray_after) {}

    void on_noise(std::uint8_t byte) override {
        log_.noise(byte);
        const std::optional<std::uint8_t> answer = device_.answer_to_noise(byte);
        if (!answer) return;
        wire_.transmit_now(*answer);
        log_.sent(std::span(&*answer, 1));
    }

    void on_frame(const Frame& frame) override {
        const Outcome outcome = device_.handle(frame);
        log_.frame(frame, outcome.status);
        if (outcome.reply && !outcome.reply->empty()) {
            // A stray byte due by now lands before the reply; one due while
            // the reply goes out follows it.
            send_stray_if_due();
            wire_.transmit(*outcome.reply, outcome.programmed ? program_time_ : Nanos{0}, reply_hold_);
            log_.sent(*outcome.reply);
            if (stray_due_) send_stray();
            if (stray_after_) stray_due_ = monotonic_now() + *stray_after_;
        }
        ++frames_handled_;
        if (hangup_after_ == frames_handled_) {
            wire_.unplug_after_host_drained();
            unplugged_ = true;
        }
        if (stall_after_ == frames_handled_) {
            wire_.hold_host_output();
            stalled_ = true;
        }
    }

    bool unplugged() const { return unplugged_; }
    // Takes no more bytes from the host, and holds its output off.
    bool stalled() const { return stalled_; }
    bool takes_input() const { return !unplugged_ && !stalled_; }

    // One round of the running application's own text, if it has one.
    bool chatter() {
        const std::string text = device_.chatter();
        if (text.empty()) return false;
        // Not logged: the log would grow as fast as the line.
        wire_.transmit_from_now(Bytes(text.begin(), text.end()));
        return true;
    }

    std::optional<Nanos> stray_due() const { return stray_due_; }
    void send_stray_if_due() {
        if (stray_due_ && monotonic_now() >= *stray_due_) send_stray();
    }

private:
    void send_stray() {
        wire_.transmit_now(STRAY_BYTE);
        log_.sent(std::span(&STRAY_BYTE, 1));
        stray_due_.reset();
    }

    Device& device_;
    Wire& wire_;
    FrameLog& log_;
    Nanos program_time_;
    Nanos reply_hold_;
    std::optional<unsigned> hangup_after_;
    std::optional<unsigned> stall_after_;
    std::optional<Nanos> stray_after_;
    std::optional<Nanos> stray_due_;
    unsigned frames_handled_ = 0;
    bool unplugged_ = false;
    bool stalled_ = false;
};

// Reads at most `most` bytes and feeds them to the parser at the line's
// pace; returns how many were read.
std::size_t receive_bytes(const Pty& pty, Wire& wire, FrameParser& parser, const Session& session,
                          std::size_t most = RECEIVE_CHUNK) {
    std::array<std::uint8_t, RECEIVE_CHUNK> buffer{};
    const ssize_t count = ::read(pty.master(), buffer.data(), std::min(most, buffer.size()));
    const Nanos read_at = monotonic_now();
    if (count < 0) {
        // EIO only means that no slave is open for the moment.
        if (errno == EIO) {
            sleep_until(read_at + TRANSIENT_ERROR_PAUSE);
        } else if (errno != EAGAIN && errno != EINTR) {
            throw_errno("cannot read from the pseudo-terminal");
        }
        return 0;
    }
    for (ssize_t i = 0; i < count && session.takes_input(); ++i) {
        wire.await_arrival(read_at);
        parser.feed(buffer[static_cast<std::size_t>(i)]);
    }
    return static_cast<std::size_t>(count);
}

std::size_t queued_input(const Pty& pty) {
    int count = 0;
    return ::ioctl(pty.master(), FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

// Takes what the host had sent when the stop came, and no more: with the
// echoing application on a pty whose slave side echoes too (the terminal's
// settings, which the host puts back when it closes the port), every byte
// sent comes back as a new one, and a loop until none is waiting would run
// on for seconds.
void take_input_sent_before_the_stop(const Pty& pty, Wire& wire, FrameParser& parser, const Session& session) {
    for (std::size_t left = queued_input(pty); left > 0 && session.takes_input();) {
        const std::size_t taken = receive_bytes(pty, wire, parser, session, left);
        if (taken == 0) return;
        left -= taken;
    }
}

// Serves the host until a stop signal arrives or the line has been unplugged.
// What the host sent before the stop is still taken, so that a test stopping
// the device right after the tool ended sees every byte in the log.
// How long the wait for input may be: until a stray byte is due, if one is.
int poll_timeout_ms(const Session& session) {
    const std::optional<Nanos> due = session.stray_due();
    if (!due) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - monotonic_now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

void serve(const Pty& pty, Wire& wire, FrameParser& parser, Session& session, const UniqueFd& stop_signals) {
    while (!session.unplugged()) {
        std::array<pollfd, 2> watched{{
            {.fd = session.stalled() ? -1 : pty.master(), .events = POLLIN, .revents = 0},
            {.fd = stop_signals.get(), .events = POLLIN, .revents = 0},
        }};
        // A chattering application only looks for input between its rounds.
        const bool chattering = session.chatter();
        const int ready = ::poll(watched.data(), watched.size(), chattering ? 0 : poll_timeout_ms(session));
        session.send_stray_if_due();
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("cannot wait for the pseudo-terminal");
        }
        if (watched[1].revents != 0) {
            take_input_sent_before_the_stop(pty, wire, parser, session);
            return;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            receive_bytes(pty, wire, parser, session);
        } else if (watched[0].revents != 0) {
            sleep_until(monotonic_now() + TRANSIENT_ERROR_PAUSE);
        }
    }
}

int run(int argc, const char* const* argv) {
    const UniqueFd stop_signals = take_stop_signals();
    const Options options = parse_options(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (options.help) {
        print_help(std::cout);
        return EXIT_SUCCESS;
    }
    const Flash flash = initial_flash(options);
    FrameLog log = options.log ? FrameLog(*options.log) : FrameLog();
    // Sleeps of a fraction of a byte time need a timer slack below the default 50 us.
    ::prctl(PR_SET_TIMERSLACK, 1UL);

    Pty pty = Pty::open(options.line_state);
    const std::optional<PtyLink> link =
        options.link ? std::make_optional<PtyLink>(*options.link, pty.slave_path()) : std::nullopt;
    std::cout << "PTY " << pty.slave_path() << '\n' << std::flush;

    Device device(flash, options.faults);
    Wire wire(pty, !options.instant);
    Session session(device, wire, log, options);
    FrameParser parser(session);
    serve(pty, wire, parser, session, stop_signals);

    if (options.flash_out) {
        save_flash(*options.flash_out, device.flash());
    }
    return EXIT_SUCCESS;
}

}  // namespace
}  // namespace bootsim

int main(int argc, char** argv) {
    try {
        return bootsim::run(argc, argv);
    } catch (const bootsim::BadInput& error) {
        std::cerr << "bootloader_sim: " << error.what() << '\n';
        return bootsim::EXIT_BAD_INPUT;
    } catch (const std::exception& error) {
        std::cerr << "bootloader_sim: " << error.what() << '\n';
        return EXIT_FAILURE;
    }
}
