#pragma once
// A power failure at a chosen moment of the flash's self-programming: the
// chip stops at once, its flash stays as it is at that instant (a page may be
// left erased, or torn: part done, part as before), and everything else
// starts as at power-up when the power comes back.

#include "core.hpp"

#include <cstdint>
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
    // lower four as the erase found them or the write left them).
    // "erasing:K:SEED" and "writing:K:SEED" tear at the bit level instead, as
    // a real cut does: of the bits the operation changes, each one is
    // changed or left as it was, chosen by a generator seeded with SEED, so a
    // seed gives the same torn page every time. Throws BadInput on anything
    // else.
    static PowerCut parse(std::string_view text);

    // Called after each page erase and page write; true when the power fails
    // at this instant, when a torn page is left as the cut leaves it. It
    // fails once.
    bool strikes_after(PageProgramming& programming);
    // What happened, for the chip's log, once it has struck.
    const std::string& description() const { return description_; }

private:
    PowerCut(FlashOperation moment, bool torn, unsigned count, std::optional<std::uint32_t> seed)
        : moment_(moment), torn_(torn), count_(count), seed_(seed) {}

    void tear_in_halves(PageProgramming& programming) const;
    void tear_bits(PageProgramming& programming) const;

    FlashOperation moment_;
    bool torn_;
    unsigned count_;
    std::optional<std::uint32_t> seed_;  // bit-level tears
    unsigned seen_ = 0;
    std::string description_;
};

}  // namespace vchip
