#pragma once
// A power failure at a chosen moment of the flash's self-programming: the
// chip stops at once, its flash stays as it is at that instant (a page may be
// left erased), and everything else starts as at power-up when the power
// comes back.

#include "core.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vchip {

class PowerCut {
public:
    // "erased:K": right after the K-th page erase, before that page's write,
    // so the page is left erased; "written:K": right after the K-th page
    // write. Throws BadInput on anything else.
    static PowerCut parse(std::string_view text);

    // Called after each page erase and page write; true when the power fails
    // at this instant. It fails once.
    bool strikes_after(const PageProgramming& programming);
    // What happened, for the chip's log, once it has struck.
    const std::string& description() const { return description_; }

private:
    PowerCut(FlashOperation moment, unsigned count) : moment_(moment), count_(count) {}

    FlashOperation moment_;
    unsigned count_;
    unsigned seen_ = 0;
    std::string description_;
};

}  // namespace vchip
