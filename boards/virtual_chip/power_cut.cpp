#include "power_cut.hpp"

#include "board_basics.hpp"

#include <charconv>
#include <cstdio>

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
    throw bootsim::BadInput("--power-cut takes erased:K, written:K, erasing:K or writing:K with K from 1, not '" +
                            std::string(text) + "'");
}

}  // namespace

PowerCut PowerCut::parse(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        refuse(text);
    }
    const std::string_view moment = text.substr(0, colon);
    const std::string_view number = text.substr(colon + 1);
    unsigned count = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), count);
    if (error != std::errc() || end != number.data() + number.size() || count == 0) {
        refuse(text);
    }
    for (const Moment& known : MOMENTS) {
        if (moment == known.name) return PowerCut(known.operation, known.torn, count);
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
    if (torn_) {
        for (std::size_t i = TORN_AT; i < bootsim::PAGE_SIZE; ++i) {
            const std::uint8_t left = erase ? programming.before[i] : programming.page[i];
            programming.page[i] = left | HALF_ERASED_BITS;
        }
    }
    const char* what = torn_ ? (erase ? "torn in its erase (first half erased, second half garbage)"
                                      : "torn in its write (first half written, second half garbage)")
                             : (erase ? "erased, not written" : "written");
    char text[128];
    std::snprintf(text, sizeof text, "power cut: page %04x %s (page programming %u)", programming.address, what,
                  count_);
    description_ = text;
    return true;
}

}  // namespace vchip
