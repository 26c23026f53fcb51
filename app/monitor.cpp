#include "app/monitor.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "common/interrupt.hpp"

namespace vorla {

namespace {

// Each wait ends at once when a byte arrives; the limit only bounds how long
// an interrupt waits to be seen on a system where it does not end the wait.
constexpr int MONITOR_WAIT_MS = 50;
constexpr std::size_t MONITOR_CHUNK = 256;

}  // namespace

void monitor_line(SerialPort& port, int run_rate, int monitor_rate, Reporter& reporter) {
    if (monitor_rate != run_rate) serial_set_rate(port, monitor_rate);
    reporter.monitor_started();
    std::array<std::uint8_t, MONITOR_CHUNK> chunk;
    try {
        for (;;) {
            throw_if_interrupted();
            serial_wait_for_input(port, MONITOR_WAIT_MS);
            const int waiting = std::min(serial_pending(port), static_cast<int>(chunk.size()));
            if (waiting > 0 && serial_read(port, chunk.data(), waiting) == waiting)
                reporter.monitored(std::span(chunk.data(), static_cast<std::size_t>(waiting)));
        }
    } catch (const Interrupted&) {
        // Ctrl+C is how a user ends watching: the run's own outcome stands.
    }
}

}  // namespace vorla
