// What both serial backends share.
#include <algorithm>
#include <chrono>

#include "common/fatal.hpp"
#include "common/interrupt.hpp"
#include "link/serial_backend.hpp"
#include "link/serial_port.hpp"

namespace vorla {

namespace {

constexpr int BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit
constexpr int BUDGET_FACTOR = 2;

}  // namespace

std::string port_display_name(const std::string& port_text) {
    if (port_text_names_a_path(port_text)) return port_text;
    return windows_port_name(port_text);
}

void throw_open_failed(const std::string& port_text, OpenFailure reason) {
    throw Fatal(Failure{.kind = FailureKind::port_not_opened, .port = port_display_name(port_text), .reason = reason});
}

void throw_port_lost(const std::string& port_text) {
    throw Fatal(Failure{.kind = FailureKind::port_lost, .port = port_display_name(port_text)});
}

void throw_rate_refused(const std::string& port_text, int baud_rate) {
    throw Fatal(Failure{.kind = FailureKind::rate_refused, .port = port_display_name(port_text), .rate = baud_rate});
}

void refuse_impossible_rate(const std::string& port_text, int baud_rate) {
    if (baud_rate < MIN_BAUD_RATE) throw_rate_refused(port_text, baud_rate);
}

void pause_answering_interrupts(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        throw_if_interrupted();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        pause_milliseconds(static_cast<int>(std::min<long long>(left, INTERRUPT_ANSWER_MS)));
    }
}

int write_budget_per_byte_ms(int baud_rate) {
    const long long per_byte_us = BUDGET_FACTOR * BITS_PER_BYTE * 1000000LL / baud_rate;
    return static_cast<int>((per_byte_us + 999) / 1000);
}

int write_budget_ms(int baud_rate, int bytes) { return write_budget_per_byte_ms(baud_rate) * bytes + WRITE_SLACK_MS; }

}  // namespace vorla
