#pragma once
// A power failure at a chosen moment of the flash's self-programming: the
// chip stops at once, its flash stays as it is at that instant (a page may be
// left erased, or torn: part done, part as before), and everything else
// starts as at power-up when the power comes back.

#include "core.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vchip {

class PowerCut {
public:
    // "erased:K": right after the K-th page erase, before that page's write,
    // so the page is left erased; "written:K": right after the K-th page
    // write; "erasing:K" and "writing:K": in the middle of the K-th page
    // erase or write, which leaves the page torn: its first half done, its
    // second half garbage (each byte with its upper four bits erased, its
    // lower four as the erase found them or the write left them). Throws
    // BadInput on anything else.
    static PowerCut parse(std::string_view text);

    // Called after each page erase and page write; true when the power fails
    // at this instant, when a torn page is left as the cut leaves it. It
    // fails once.
    bool strikes_after(PageProgramming& programming);
    // What happened, for the chip's log, once it has struck.
    const std::string& description() const { return description_; }

private:
    PowerCut(FlashOperation moment, bool torn, unsigned count) : moment_(moment), torn_(torn), count_(count) {}

    FlashOperation moment_;
    bool torn_;
    unsigned count_;
    unsigned seen_ = 0;
    std::string description_;
};

}  // namespace vchip
