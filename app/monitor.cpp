#include "app/monitor.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/console_input.hpp"
#include "common/interrupt.hpp"

namespace vorla {

namespace {

// Each wait ends at once when a byte arrives from the board; the limit
// bounds how long a typed key, or an interrupt on a system where it does not
// end the wait, waits to be seen.
constexpr int MONITOR_WAIT_MS = 20;
constexpr std::size_t MONITOR_CHUNK = 256;

// The user's side of the monitor: what standard input holds, until it ends.
class UserInput {
public:
    // Sends what was typed or piped since the last call; false once the end
    // key was typed (what came before it is sent).
    bool pass_on(ByteLink& line) {
        if (ended_) return true;
        const int got = read_waiting_input(chunk_.data(), static_cast<int>(chunk_.size()));
        if (got == INPUT_ENDED) ended_ = true;
        if (got <= 0) return true;
        const auto bytes = std::span(chunk_.data(), static_cast<std::size_t>(got));
        // A pipe may carry any byte: only a key typed on a terminal ends.
        const auto end = keys_.active() ? std::find(bytes.begin(), bytes.end(), MONITOR_END_KEY) : bytes.end();
        if (end != bytes.begin()) line.write_answering_interrupts(bytes.data(), static_cast<int>(end - bytes.begin()));
        return end == bytes.end();
    }

private:
    KeyByKeyInput keys_;
    std::array<std::uint8_t, MONITOR_CHUNK> chunk_;
    bool ended_ = false;
};

// Sends what was typed since the last call; false once watching is to end.
bool pass_on_typed(ByteLink& line, Reporter& reporter, std::optional<UserInput>& user) {
    if (user) return user->pass_on(line);
    const MonitorInput typed = reporter.monitor_input();
    if (!typed.bytes.empty())
        line.write_answering_interrupts(reinterpret_cast<const std::uint8_t*>(typed.bytes.data()),
                                        static_cast<int>(typed.bytes.size()));
    return !typed.stop;
}

}  // namespace

void monitor_line(ByteLink& line, int run_rate, int monitor_rate, Reporter& reporter) {
    if (monitor_rate != run_rate) line.set_rate(monitor_rate);
    reporter.report(MonitorStarted{});
    // Standard input is left alone for a face that has an input of its own.
    std::optional<UserInput> user;
    if (reporter.monitor_input().from_standard_input) user.emplace();
    std::array<std::uint8_t, MONITOR_CHUNK> chunk;
    try {
        for (;;) {
            line.interrupt_point();
            if (!pass_on_typed(line, reporter, user)) return;
            line.wait_for_input(MONITOR_WAIT_MS);
            const int waiting = std::min(line.pending(), static_cast<int>(chunk.size()));
            if (waiting <= 0 || line.read(chunk.data(), waiting) != waiting) continue;
            if (!reporter.monitored(std::span(chunk.data(), static_cast<std::size_t>(waiting)))) return;
        }
    } catch (const Interrupted&) {
        // Ctrl+C is how a user ends watching: the run's own outcome stands.
    }
}

}  // namespace vorla
