/*
 * Generates the noise characters of a faulty receive line, one at a time. The caller alternates
 * two steps: plan() fixes the cycle at which the next character completes, and take() consumes
 * that plan and yields the character, or nothing. Both draw from one generator with a fixed seed,
 * so the order of calls shapes the sequence.
 */
#include "line_fault.hpp"

#include "board_basics.hpp"

namespace vchip {
namespace {

// Fixed, so that a failing run can be repeated.
constexpr std::mt19937::result_type SEED = 2313;
// A floating line makes a character now and then: every one to four
// character times.
constexpr Cycles FLOATING_MOST_CHARACTER_TIMES = 4;

}  // namespace

LineFaultKind parse_line_fault(std::string_view text) {
    if (text == "held-low") {
        return LineFaultKind::held_low;
    }
    if (text == "other-talker") {
        return LineFaultKind::other_talker;
    }
    if (text == "floating") {
        return LineFaultKind::floating;
    }
    throw bootsim::BadInput("--line-fault takes held-low, other-talker or floating, not '" + std::string(text) + "'");
}

LineFault::LineFault(LineFaultKind kind) : kind_(kind), random_(SEED) {}

std::string LineFault::name() const {
    switch (kind_) {
        case LineFaultKind::held_low:
            return "held low";
        case LineFaultKind::other_talker:
            return "another device talking";
        case LineFaultKind::floating:
            return "floating";
        case LineFaultKind::none:
            break;
    }
    return "driven by the host";
}

Cycles LineFault::plan(Cycles now, Cycles character_time) {
    // A pending plan is returned unchanged, so repeated calls neither postpone the character nor
    // draw another random number.
    if (!due_) {
        Cycles gap = character_time;
        if (kind_ == LineFaultKind::floating) {
            // With a character time of 7680 cycles, the gap is 7680, 15360, 23040 or 30720.
            gap *= std::uniform_int_distribution<Cycles>(1, FLOATING_MOST_CHARACTER_TIMES)(random_);
        }
        due_ = now + gap;
    }
    return *due_;
}

std::optional<NoiseCharacter> LineFault::take(bool pulled_up) {
    // Cleared even when no character results; otherwise plan() would keep returning the past
    // cycle.
    due_.reset();
    std::uniform_int_distribution<int> byte(0, 0xFF);
    switch (kind_) {
        case LineFaultKind::held_low:
            return NoiseCharacter{0x00, true};
        case LineFaultKind::other_talker:
            return NoiseCharacter{static_cast<std::uint8_t>(byte(random_)), false};
        case LineFaultKind::floating:
            if (pulled_up) {
                return std::nullopt;
            }
            // The default Bernoulli distribution gives a framing error half of the time.
            return NoiseCharacter{static_cast<std::uint8_t>(byte(random_)), std::bernoulli_distribution()(random_)};
        case LineFaultKind::none:
            break;
    }
    return std::nullopt;
}

}  // namespace vchip
