#pragma once
// A page write that goes wrong without a sign: the chip answers as for a good
// one, but one byte of the page is stored wrong. It strikes once, so that a
// host which notices and writes the page again gets it right.

#include "core.hpp"

#include <string>
#include <string_view>

namespace vchip {

class BadWrite {
public:
    // "ADDRESS" or "ADDRESS:N": the N-th write (from 1, default 1) of the page
    // that starts at ADDRESS (hexadecimal). Throws BadInput on anything else.
    static BadWrite parse(std::string_view text);

    // Called after each page erase and write; spoils the chosen write and
    // says so (for the chip's log) when it did.
    bool spoils(PageProgramming& programming);
    const std::string& description() const { return description_; }

private:
    BadWrite(unsigned page_address, unsigned count) : page_address_(page_address), count_(count) {}

    unsigned page_address_;
    unsigned count_;
    unsigned seen_ = 0;
    std::string description_;
};

}  // namespace vchip
