#include "wire.hpp"

#include "line_settings.hpp"

#include <algorithm>

namespace bootsim {
namespace {

using namespace std::chrono_literals;

constexpr long long BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit
constexpr Nanos ONE_SECOND = 1s;

// How long the host gets to read the last reply before a hang-up, and how
// often the simulator looks whether it has.
constexpr Nanos DRAIN_LIMIT = 1s;
constexpr Nanos DRAIN_POLL_INTERVAL = 2ms;
// Bytes written to the master reach the slave's queue a moment later, so one
// empty look is not proof that the host has read everything.
constexpr int DRAIN_EMPTY_LOOKS = 3;

}  // namespace

void Wire::await_arrival(Nanos read_at) {
    last_arrival_ = std::max(read_at, last_arrival_) + byte_time();
    if (real_time_) {
        sleep_until(last_arrival_);
    }
}

void Wire::transmit(std::span<const std::uint8_t> reply, Nanos busy_before, Nanos hold) {
    const Nanos per_byte = byte_time();
    const Nanos start = last_arrival_ + busy_before;
    if (hold > Nanos{0}) {
        sleep_until(start + static_cast<long long>(reply.size()) * per_byte + hold);
        [[maybe_unused]] const ssize_t written = ::write(pty_.master(), reply.data(), reply.size());
        return;
    }
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (real_time_) {
            sleep_until(start + static_cast<long long>(i + 1) * per_byte);
        }
        // A byte the pty cannot take is lost on the line, as it would be.
        [[maybe_unused]] const ssize_t written = ::write(pty_.master(), &reply[i], 1);
    }
}

void Wire::transmit_from_now(std::span<const std::uint8_t> bytes) {
    last_arrival_ = monotonic_now();
    transmit(bytes, Nanos{0});
}

void Wire::transmit_now(std::uint8_t byte) {
    [[maybe_unused]] const ssize_t written = ::write(pty_.master(), &byte, 1);
}

void Wire::unplug_after_host_drained() {
    const Nanos give_up_at = monotonic_now() + DRAIN_LIMIT;
    int empty_looks = 0;
    while (empty_looks < DRAIN_EMPTY_LOOKS && monotonic_now() < give_up_at) {
        sleep_until(monotonic_now() + DRAIN_POLL_INTERVAL);
        empty_looks = pty_.unread_by_host() == 0 ? empty_looks + 1 : 0;
    }
    pty_.unplug();
}

Nanos Wire::byte_time() const {
    if (!real_time_) {
        return Nanos{0};
    }
    const unsigned rate = line_bit_rate(pty_.slave());
    // A rate of 0 is a request to hang up, not a speed; there is nothing to pace.
    if (rate == 0) {
        return Nanos{0};
    }
    return Nanos{BITS_PER_BYTE * ONE_SECOND.count() / rate};
}

}  // namespace bootsim
