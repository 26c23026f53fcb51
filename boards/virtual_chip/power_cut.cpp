#include "power_cut.hpp"

#include "board_basics.hpp"

#include <charconv>
#include <cstdio>

namespace vchip {
namespace {

constexpr std::string_view ERASED_MOMENT = "erased";
constexpr std::string_view WRITTEN_MOMENT = "written";

[[noreturn]] void refuse(std::string_view text) {
    throw bootsim::BadInput("--power-cut takes erased:K or written:K with K from 1, not '" + std::string(text) + "'");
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
    if (moment == ERASED_MOMENT) {
        return PowerCut(FlashOperation::page_erased, count);
    }
    if (moment == WRITTEN_MOMENT) {
        return PowerCut(FlashOperation::page_written, count);
    }
    refuse(text);
}

bool PowerCut::strikes_after(const PageProgramming& programming) {
    if (programming.operation != moment_ || seen_ == count_) {
        return false;
    }
    if (++seen_ < count_) {
        return false;
    }
    char text[96];
    std::snprintf(text, sizeof text, "power cut: page %04x %s (page programming %u)", programming.address,
                  moment_ == FlashOperation::page_erased ? "erased, not written" : "written", count_);
    description_ = text;
    return true;
}

}  // namespace vchip
