#include "support/scripted_board.hpp"

#include <algorithm>
#include <map>

#include "app/run.hpp"
#include "common/interrupt.hpp"
#include "device.hpp"
#include "frames.hpp"
#include "link/serial_backend.hpp"
#include "link/serial_port.hpp"
#include "log.hpp"
#include "options.hpp"
#include "support/captured_console.hpp"

namespace vorla::testing {

namespace {

using Nanos = std::chrono::nanoseconds;

constexpr int BITS_PER_BYTE = 10;  // start, 8 data, stop
// The rate until the tool opens the line with its own.
constexpr int FIRST_RATE = 19200;

bootsim::Options parse(const std::vector<std::string>& options) {
    std::vector<const char*> arguments;
    for (const std::string& option : options) arguments.push_back(option.c_str());
    return bootsim::parse_options(arguments);
}

Nanos program_time(const bootsim::Options& options) {
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double, std::milli>(options.program_ms));
}

}  // namespace

// The board's side: each byte the host writes reaches it one byte time after
// the one before (or after it was written, if later), a frame is acted on
// when its last byte has arrived, and a reply's bytes come back one byte time
// apart, after the programming time of a page write (all at once, a hold
// after the last one crossed the line, when replies are held back); a stray byte is due
// `stray_after` after each reply, before the next reply if that starts later.
struct ScriptedBoard::State final : bootsim::FrameParser::Sink {
    bootsim::Options options;
    std::optional<InterruptAt> interrupt;
    std::string log_text;
    bootsim::FrameLog log{log_text};
    bootsim::Device device;
    bootsim::FrameParser parser{*this};

    std::string port_text;
    int baud_rate = FIRST_RATE;
    Nanos now{0};
    Nanos last_arrival{0};
    Nanos arrival{0};  // of the byte being taken
    std::multimap<Nanos, std::uint8_t> to_host;
    unsigned frames = 0;
    std::optional<Nanos> stray_due;
    std::optional<Nanos> hangup_at;  // the line goes once the host has taken what was sent
    bool stalled = false;
    std::optional<Nanos> interrupt_due;
    int wake_ups = 0;

    State(const std::vector<std::string>& option_texts, std::optional<InterruptAt> interrupt_at)
        : options(parse(option_texts)),
          interrupt(interrupt_at),
          device(bootsim::initial_flash(options), options.faults) {
        if (interrupt && interrupt->after_frames == 0) interrupt_due = Nanos{interrupt->delay};
    }

    Nanos byte_time() const { return Nanos{1'000'000'000LL * BITS_PER_BYTE / baud_rate}; }

    void on_noise(std::uint8_t byte) override {
        log.noise(byte);
        const std::optional<std::uint8_t> answer = device.answer_to_noise(byte);
        if (!answer) return;
        to_host.emplace(arrival + byte_time(), *answer);
        log.sent(std::span(&*answer, 1));
    }

    void on_frame(const bootsim::Frame& frame) override {
        const bootsim::Outcome outcome = device.handle(frame);
        log.frame(frame, outcome.status);
        Nanos end = arrival;
        if (outcome.reply && !outcome.reply->empty()) {
            if (stray_due && *stray_due <= arrival) send_stray(*stray_due);
            const Nanos start = arrival + (outcome.programmed ? program_time(options) : Nanos{0});
            const Nanos hold = options.reply_hold;
            end = start + byte_time() * static_cast<long long>(outcome.reply->size()) + hold;
            for (std::size_t i = 0; i < outcome.reply->size(); ++i) {
                const Nanos line_time = start + byte_time() * static_cast<long long>(i + 1);
                to_host.emplace(hold > Nanos{0} ? end : line_time, (*outcome.reply)[i]);
            }
            log.sent(*outcome.reply);
            if (stray_due) send_stray(end);
            if (options.stray_after) stray_due = end + *options.stray_after;
        }
        ++frames;
        if (options.hangup_after == frames) hangup_at = end;
        if (options.stall_after == frames) stalled = true;
        if (interrupt && interrupt->after_frames == static_cast<int>(frames))
            interrupt_due = arrival + Nanos{interrupt->delay};
    }

    void send_stray(Nanos at) {
        to_host.emplace(at, bootsim::STRAY_BYTE);
        log.sent(std::span(&bootsim::STRAY_BYTE, 1));
        stray_due.reset();
    }

    // A stray byte whose time has come while nothing else happened.
    void catch_up() {
        if (stray_due && *stray_due <= now) send_stray(*stray_due);
    }

    bool taking_input() const { return !hangup_at && !stalled; }
    bool hung_up() const { return hangup_at && now >= *hangup_at && to_host.empty(); }

    int arrived() {
        catch_up();
        return static_cast<int>(std::distance(to_host.begin(), to_host.upper_bound(now)));
    }

    // The next moment something happens on the line, if any.
    std::optional<Nanos> next_event() const {
        std::optional<Nanos> next;
        const auto consider = [&](std::optional<Nanos> at) {
            if (at && *at > now && (!next || *at < *next)) next = at;
        };
        if (!to_host.empty()) consider(to_host.begin()->first);
        consider(stray_due);
        consider(hangup_at);
        consider(interrupt_due);
        return next;
    }

    void advance(Nanos by) { now += by; }
};

ScriptedBoard::ScriptedBoard(const std::vector<std::string>& options, std::optional<InterruptAt> interrupt)
    : state_(std::make_unique<State>(options, interrupt)) {}

ScriptedBoard::~ScriptedBoard() = default;

void ScriptedBoard::open(const std::string& port_text, int baud_rate) {
    refuse_impossible_rate(port_text, baud_rate);
    state_->port_text = port_text;
    state_->baud_rate = baud_rate;
}

// Closing leaves the board as it is, as a pty's device stays when the tool
// lets go of the line.
void ScriptedBoard::close() {}

void ScriptedBoard::set_rate(int baud_rate) {
    refuse_impossible_rate(state_->port_text, baud_rate);
    state_->baud_rate = baud_rate;
}

void ScriptedBoard::write(const std::uint8_t* bytes, int n) {
    State& s = *state_;
    if (s.hung_up()) throw_port_lost(s.port_text);
    s.catch_up();
    if (s.stalled) {
        // Held off for good: the write waits out its budget, as over a
        // wedged adapter, and the port counts as lost.
        s.advance(std::chrono::milliseconds(write_budget_ms(s.baud_rate, n)));
        throw_port_lost(s.port_text);
    }
    for (int i = 0; i < n && s.taking_input(); ++i) {
        s.arrival = std::max(s.now, s.last_arrival) + s.byte_time();
        s.last_arrival = s.arrival;
        s.parser.feed(bytes[i]);
    }
}

int ScriptedBoard::read(std::uint8_t* destination, int n) {
    State& s = *state_;
    if (s.arrived() < n) return 0;
    for (int i = 0; i < n; ++i) {
        destination[i] = s.to_host.begin()->second;
        s.to_host.erase(s.to_host.begin());
    }
    return n;
}

int ScriptedBoard::pending() { return state_->arrived(); }

void ScriptedBoard::discard_input() {
    State& s = *state_;
    s.catch_up();
    s.to_host.erase(s.to_host.begin(), s.to_host.upper_bound(s.now));
}

void ScriptedBoard::wait_for_input(std::chrono::microseconds wait) {
    State& s = *state_;
    ++s.wake_ups;
    if (s.arrived() > 0) return;
    if (s.hung_up()) throw_port_lost(s.port_text);
    const Nanos limit = s.now + wait;
    const std::optional<Nanos> next = s.next_event();
    s.now = next ? std::min(*next, limit) : limit;
    if (s.arrived() == 0 && s.hung_up()) throw_port_lost(s.port_text);
}

std::chrono::nanoseconds ScriptedBoard::now() { return state_->now; }

// Like a pseudo-terminal, the board has no modem lines to drive.
bool ScriptedBoard::set_modem_lines(bool) { return false; }

void ScriptedBoard::pause(int milliseconds) { state_->advance(std::chrono::milliseconds(milliseconds)); }

void ScriptedBoard::rest(std::chrono::microseconds wait) {
    ++state_->wake_ups;
    state_->advance(wait);
}

void ScriptedBoard::pause_answering_interrupts(int milliseconds) {
    for (int left = milliseconds; left > 0; left -= INTERRUPT_ANSWER_MS) {
        interrupt_point();
        pause(std::min(left, INTERRUPT_ANSWER_MS));
    }
    interrupt_point();
}

void ScriptedBoard::interrupt_point() {
    const State& s = *state_;
    if (s.interrupt_due && s.now >= *s.interrupt_due) throw Interrupted{s.interrupt->exit_status};
}

Flash ScriptedBoard::flash() const {
    const bootsim::Flash& flash = state_->device.flash();
    return Flash(flash.begin(), flash.end());
}

const std::string& ScriptedBoard::log_text() const { return state_->log_text; }

int ScriptedBoard::wake_ups() const { return state_->wake_ups; }

double ScriptedBoard::seconds() const { return std::chrono::duration<double>(state_->now).count(); }

InProcessResult run_in_process(ScriptedBoard& board, const std::vector<std::string>& arguments) {
    return run_in_process(board, board, arguments);
}

InProcessResult run_in_process(ByteLink& line, const ScriptedBoard& board, const std::vector<std::string>& arguments) {
    std::vector<const char*> argv{"vorlaFlash"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    CapturedConsole console;
    const int status = run_and_report(interpret_command_line(argv), console.console(), line);
    return {console.out(), console.err(), status, board.seconds()};
}

}  // namespace vorla::testing
