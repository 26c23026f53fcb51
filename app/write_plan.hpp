#pragma once
// The frames of a write and verify, in the order that keeps the chip safe,
// decided before the first one goes out. The order is where a power cut, a
// pulled cable or a page that programs wrongly is made harmless, so it is a
// function of the image, the file and what the chip held, and nothing else;
// the passes only carry it out.
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "image/flash_image.hpp"

namespace vorla {

using PageBytes = std::array<std::uint8_t, PAGE_SIZE>;

// Pages as the chip held them before the run, by start address; none for a
// page whose read did not arrive whole (what it holds is not known).
using ChipPages = std::map<int, std::optional<PageBytes>>;

enum class StepKind {
    write,             // a write frame with `bytes`
    verify_begins,     // the verify pass starts
    verify,            // a read frame, its reply compared with `bytes`
    only_if_verified,  // the steps after it go out only when every byte so far matched
};

// Which bytes of a page a verify compares.
using PageMask = std::bitset<PAGE_SIZE>;

struct Step {
    StepKind kind;
    int address = 0;
    PageBytes bytes{};
    // All of a page the run writes; in the bootloader area, which is never
    // written, only the bytes the file names.
    PageMask compared{~0ULL};

    bool operator==(const Step&) const = default;
};

using WritePlan = std::vector<Step>;

struct WriteRequest {
    const FlashImage& image;  // after the reset vector was moved
    const AddressedBytes& addressed;
    FlashRange range;
    bool verify_only = false;
};

// A file that does not name word 0 is a patch: the chip's page 0, its reset
// jump and its slot stay as they are.
bool is_patch(const AddressedBytes& addressed);

struct PageToRead {
    int address;
    bool needed;  // without its bytes no plan can be made; otherwise it is only compared
};

// The next page to read from the chip before anything is written, given the
// pages read so far, or none once the plan has what it needs: first those
// the plan cannot be made without (a patch's page 0 and slot page); then the
// pages the run would write, in address order, so that a page the chip
// already holds is left alone, until it is clear that most of them differ
// (the rest are then written unread); last page 0x0020, when page 0 is to
// be written and the file does not give the page its guard is put back to.
std::optional<PageToRead> next_page_to_read(const WriteRequest& request, const ChipPages& chip);

// `chip` holds every page next_page_to_read named, those it needed whole. A
// page the chip was read to hold already is neither written nor read again:
// nothing wrote it since, so it counts as verified. When every page is so,
// the plan writes nothing. No page of the bootloader area is written, with
// -B neither: the bytes the file names there are compared, after everything
// else, so that the chip is known to hold every byte of the file.
WritePlan plan_write(const WriteRequest& request, const ChipPages& chip);

}  // namespace vorla
