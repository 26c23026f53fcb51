// What both serial backends share.
#include "common/fatal.hpp"
#include "link/serial_port.hpp"

namespace vorla {

namespace {

constexpr int BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit
constexpr int BUDGET_FACTOR = 2;

}  // namespace

int write_budget_per_byte_ms(int baud_rate) {
    const long long per_byte_us = BUDGET_FACTOR * BITS_PER_BYTE * 1000000LL / baud_rate;
    return static_cast<int>((per_byte_us + 999) / 1000);
}

int write_budget_ms(int baud_rate, int bytes) { return write_budget_per_byte_ms(baud_rate) * bytes + WRITE_SLACK_MS; }

void throw_rate_refused(const std::string& display_name, int baud_rate) {
    throw Fatal(Stream::err, format_text("Can't set COM Port (%s:) to %d Bd.\n", display_name.c_str(), baud_rate));
}

}  // namespace vorla
