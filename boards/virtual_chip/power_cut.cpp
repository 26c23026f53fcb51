#include "power_cut.hpp"

#include "board_basics.hpp"
#include "option_number.hpp"

#include <cstdio>
#include <random>

namespace vchip {
namespace {

struct Moment {
    std::string_view name;
    FlashOperation operation;
    bool torn;
};

constexpr Moment MOMENTS[] = {
    {"erased", FlashOperation::page_erased, false},
    {"written", FlashOperation::page_written, false},
    {"erasing", FlashOperation::page_erased, true},
    {"writing", FlashOperation::page_written, true},
};

// How much of a torn page the operation had done when the power failed; in
// the rest, each byte's upper four bits are still (or already) erased and
// its lower four as before the cut: neither the old bytes nor the new ones.
constexpr std::size_t TORN_AT = bootsim::PAGE_SIZE / 2;
constexpr std::uint8_t HALF_ERASED_BITS = 0xF0;

[[noreturn]] void refuse(std::string_view text) {
    throw bootsim::BadInput(
        "--power-cut takes erased:K, written:K, erasing:K[:SEED] or writing:K[:SEED] with K from 1, not '" +
        std::string(text) + "'");
}

}  // namespace

PowerCut PowerCut::parse(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        refuse(text);
    }
    const std::string_view moment = text.substr(0, colon);
    const std::string_view rest = text.substr(colon + 1);
    const std::size_t seed_colon = rest.find(':');
    const auto refused = [text] { refuse(text); };
    const auto count = whole_number<unsigned>(rest.substr(0, seed_colon), DECIMAL, refused);
    std::optional<std::uint32_t> seed;
    if (seed_colon != std::string_view::npos)
        seed = whole_number<std::uint32_t>(rest.substr(seed_colon + 1), DECIMAL, refused);
    if (count == 0) refuse(text);
    for (const Moment& known : MOMENTS) {
        if (moment == known.name && (known.torn || !seed)) return PowerCut(known.operation, known.torn, count, seed);
    }
    refuse(text);
}

bool PowerCut::strikes_after(PageProgramming& programming) {
    if (programming.operation != moment_ || seen_ == count_) {
        return false;
    }
    if (++seen_ < count_) {
        return false;
    }
    const bool erase = moment_ == FlashOperation::page_erased;
    if (torn_ && seed_) {
        tear_bits(programming);
    } else if (torn_) {
        tear_in_halves(programming);
    }
    const char* what = torn_ && seed_
                           ? (erase ? "torn in its erase (some bits erased)" : "torn in its write (some bits written)")
                       : torn_ ? (erase ? "torn in its erase (first half erased, second half garbage)"
                                        : "torn in its write (first half written, second half garbage)")
                               : (erase ? "erased, not written" : "written");
    char text[160];
    std::snprintf(text, sizeof text, "power cut: page %04x %s (page programming %u)", programming.address, what,
                  count_);
    description_ = text;
    if (seed_) description_ += " seed " + std::to_string(*seed_);
    return true;
}

void PowerCut::tear_in_halves(PageProgramming& programming) const {
    const bool erase = moment_ == FlashOperation::page_erased;
    for (std::size_t i = TORN_AT; i < bootsim::PAGE_SIZE; ++i) {
        const std::uint8_t left = erase ? programming.before[i] : programming.page[i];
        programming.page[i] = left | HALF_ERASED_BITS;
    }
}

// A bit an erase sets or a write clears either made it or did not.
void PowerCut::tear_bits(PageProgramming& programming) const {
    std::mt19937 generator(*seed_);
    for (std::size_t i = 0; i < bootsim::PAGE_SIZE; ++i) {
        const auto changing = static_cast<std::uint8_t>(programming.before[i] ^ programming.page[i]);
        const auto left_undone = static_cast<std::uint8_t>(changing & generator());
        programming.page[i] ^= left_undone;
    }
}

}  // namespace vchip
