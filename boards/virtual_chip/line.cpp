#include "line.hpp"

#include "uart_character.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace vchip {
namespace {

constexpr double NANOS_PER_SECOND = 1e9;
constexpr std::size_t READ_CHUNK = 256;
// Two characters in UDR's queue and one in the receive shift register: a
// fourth one that arrives before the firmware reads is an overrun.
constexpr std::size_t RECEIVE_BUFFER_CHARACTERS = 3;
// How often, in cycles, the chip is looked at while it has a character in UDR
// and the next one is due (a few rounds of a polling loop).
constexpr Cycles UDR_READ_POLL = 16;

Cycles character_cycles(const bootsim::CharacterFormat& format) {
    return static_cast<Cycles>(format.bits() * (CLOCK_HZ / format.bit_rate) + 0.5);
}

std::string hex_byte(std::uint8_t byte) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", byte);
    return text;
}

}  // namespace

Nanos Clock::wall_time_of(Cycles cycle) const {
    return origin_ + Nanos(static_cast<long long>(static_cast<double>(cycle) * NANOS_PER_SECOND / CLOCK_HZ));
}

Cycles Clock::cycle_at(Nanos wall_time) const {
    const double seconds = static_cast<double>((wall_time - origin_).count()) / NANOS_PER_SECOND;
    return seconds <= 0 ? 0 : static_cast<Cycles>(seconds * CLOCK_HZ);
}

void Clock::catch_up(Cycles cycle, Nanos now) { origin_ = now - (wall_time_of(cycle) - origin_); }

Line::Line(bootsim::Pty& pty, Chip& chip, Clock& clock, ChipLog& log, LineFault fault)
    : pty_(pty), chip_(chip), clock_(clock), log_(log), fault_(std::move(fault)) {
    if (fault_.active()) {
        log_.event("line fault: " + fault_.name() + " until the host drives the line");
    }
}

std::vector<std::uint8_t> Line::read_host_bytes() {
    std::array<std::uint8_t, READ_CHUNK> buffer{};
    const ssize_t count = ::read(pty_.master(), buffer.data(), buffer.size());
    if (count < 0) {
        if (errno != EAGAIN && errno != EINTR && errno != EIO) {
            bootsim::throw_errno("cannot read from the pseudo-terminal");
        }
        return {};
    }
    return {buffer.begin(), buffer.begin() + count};
}

void Line::take_host_bytes(Nanos now) {
    const std::vector<std::uint8_t> bytes = read_host_bytes();
    if (bytes.empty()) {
        return;
    }
    if (fault_.active()) {
        log_.event("line fault ends: the host drives the line (" + std::to_string(noise_received_) +
                   " characters of noise reached the chip)");
        fault_.end();
    }
    const bootsim::CharacterFormat host = bootsim::line_character_format(pty_.slave());
    for (const std::uint8_t byte : bytes) {
        // A rate of 0 asks for a hang-up: nothing crosses such a line.
        if (host.bit_rate <= 0) {
            log_.event("lost " + hex_byte(byte) + ": the host's line is hung up (0 Bd)");
            continue;
        }
        // The chip may have run ahead of `now`: a byte starts no earlier than
        // the chip's present, so bytes written together still arrive a
        // character apart instead of all at once, overrunning the UART.
        last_arrival_ = std::max({clock_.cycle_at(now), chip_.cycle(), last_arrival_}) + character_cycles(host);
        to_chip_.push_back({last_arrival_, byte, host});
    }
}

// The library's receive queue holds the character in UDR; the others wait
// here until it has been read, each entering the UART one character time
// before its stop bit ends (the time the library takes to raise RXC), or at
// once if that time has passed. While the firmware has not read the one in
// UDR, the chip is looked at again after a few cycles.
void Line::power_off() {
    to_chip_.clear();
    to_host_.clear();
    last_arrival_ = 0;
    last_sent_end_ = 0;
}

void Line::drop_host_bytes() {
    for (const std::uint8_t byte : read_host_bytes()) {
        log_.event("lost " + hex_byte(byte) + " (the chip has no power)");
    }
}

std::optional<Cycles> Line::next_arrival() const {
    if (to_chip_.empty()) {
        return fault_.active() ? fault_.due() : std::nullopt;
    }
    const Cycles lead = chip_.cycles_per_character();
    const Cycles enters = to_chip_.front().arrival > lead ? to_chip_.front().arrival - lead : 0;
    return chip_.unread_characters() > 0 ? std::max(enters, chip_.cycle() + UDR_READ_POLL) : enters;
}

void Line::deliver_to_chip() {
    drop_overruns();
    while (!to_chip_.empty() && chip_.unread_characters() == 0 && *next_arrival() <= chip_.cycle()) {
        const InFlight character = to_chip_.front();
        to_chip_.pop_front();
        pass_on(character);
    }
    deliver_noise();
}

// A noise character that completes while the chip still holds an unread one
// is lost, as in an overrun.
void Line::deliver_noise() {
    if (!fault_.active()) {
        return;
    }
    if (fault_.plan(chip_.cycle(), chip_.cycles_per_character()) <= chip_.cycle()) {
        const std::optional<NoiseCharacter> noise = fault_.take(chip_.receive_line_pulled_up());
        if (noise && chip_.receiver_enabled() && chip_.unread_characters() == 0) {
            chip_.receive(noise->byte, 1, noise->framing_error);
            ++noise_received_;
        }
        fault_.plan(chip_.cycle(), chip_.cycles_per_character());
    }
}

// The chip has UDR and its queue of two, and the shift register: a character
// that completes while those hold three unread ones is lost, and the one in
// the shift register reaches UDR with DOR set.
void Line::drop_overruns() {
    std::size_t unread = chip_.unread_characters();
    std::optional<std::size_t> last_kept;
    for (std::size_t i = 0; i < to_chip_.size() && to_chip_[i].arrival <= chip_.cycle();) {
        if (unread < RECEIVE_BUFFER_CHARACTERS) {
            ++unread;
            last_kept = i++;
        } else {
            log_.event("lost " + hex_byte(to_chip_[i].byte) +
                       " (overrun: the firmware has not read the characters before)");
            to_chip_.erase(to_chip_.begin() + static_cast<std::ptrdiff_t>(i));
            if (last_kept) to_chip_[*last_kept].overrun = true;
        }
    }
}

void Line::pass_on(const InFlight& character) {
    const bootsim::CharacterFormat chip_format = chip_.uart_format();
    note_formats(character.format, chip_format);
    const std::string what = "lost " + hex_byte(character.byte);
    if (!chip_.receiver_enabled()) {
        log_.event(what + " (the chip's receiver is off)");
        return;
    }
    const auto received = bootsim::receive_character(character.byte, character.format, chip_format);
    if (!received) {
        log_.event(what + " (no start bit at the chip's rate)");
        return;
    }
    const Cycles now = chip_.cycle();
    chip_.receive(static_cast<std::uint8_t>(received->value), character.arrival > now ? character.arrival - now : 1,
                  received->framing_error, character.overrun);
}

void Line::chip_sent(const Transmission& sent) {
    if (sent.from_application) {
        log_.application_sent(sent.byte);
    }
    last_sent_end_ = std::max(sent.cycle, last_sent_end_) + character_cycles(sent.format);
    const bootsim::CharacterFormat host = bootsim::line_character_format(pty_.slave());
    note_formats(host, sent.format);
    const auto received = host.bit_rate > 0 ? bootsim::receive_character(sent.byte, sent.format, host) : std::nullopt;
    if (!received) {
        log_.event("lost " + hex_byte(sent.byte) + " on its way to the host (no start bit at the host's rate)");
        return;
    }
    to_host_.push_back({clock_.wall_time_of(last_sent_end_), static_cast<std::uint8_t>(received->value)});
}

void Line::noise_to_host(Cycles cycle, std::uint8_t byte) { to_host_.push_back({clock_.wall_time_of(cycle), byte}); }

std::optional<Nanos> Line::deliver_to_host(Nanos now) {
    while (!to_host_.empty() && to_host_.front().due <= now) {
        // A character the pty cannot take is lost on the line, as it would be.
        [[maybe_unused]] const ssize_t written = ::write(pty_.master(), &to_host_.front().byte, 1);
        to_host_.pop_front();
    }
    return to_host_.empty() ? std::nullopt : std::make_optional(to_host_.front().due);
}

void Line::note_formats(const bootsim::CharacterFormat& host, const bootsim::CharacterFormat& chip) {
    const std::string mismatch =
        host.text() == chip.text() ? std::string() : "host " + host.text() + ", chip " + chip.text();
    if (mismatch == last_mismatch_) {
        return;
    }
    log_.event(mismatch.empty() ? "line: host and chip agree on " + chip.text() : "line mismatch: " + mismatch);
    last_mismatch_ = mismatch;
}

}  // namespace vchip
