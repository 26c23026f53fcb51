#include "app/write_plan.hpp"

#include <algorithm>
#include <functional>

namespace vorla {

namespace {

constexpr int FIRST_PAGE = 0x0000;
// While page 0 is reprogrammed it is erased for a few milliseconds, the jump
// into the bootloader at word 0 with it, and a reset then runs through its
// erased words into the first word of the next page: the old application's
// code. So before page 0, that page goes out once with a jump into the
// bootloader as its first two words, and afterwards as it is to be. Two,
// because an erased word executes as "sbrs r31,7": with bit 7 of r31 set
// every other word is skipped, and a run that enters the erased words at
// an odd one (word 0 torn into another instruction) skips the first jump.
constexpr int GUARD_PAGE = PAGE_SIZE;
constexpr int GUARD_JUMPS[] = {GUARD_PAGE, GUARD_PAGE + WORD_SIZE};
constexpr int SLOT_PAGE = page_start(APP_VECTOR_SLOT);
constexpr int SLOT_OFFSET = APP_VECTOR_SLOT - SLOT_PAGE;
constexpr int CHECK_OFFSET = APP_VECTOR_CHECK - SLOT_PAGE;
constexpr int START_JUMP_BYTES = APP_VECTOR_SLOT + WORD_SIZE - APP_VECTOR_CHECK;  // the jump and its check

bool in_range(FlashRange range, int address) { return address >= range.start && address < range.end; }

bool page_addressed(const AddressedBytes& addressed, int page) {
    for (int i = 0; i < PAGE_SIZE; ++i)
        if (addressed[static_cast<std::size_t>(page + i)]) return true;
    return false;
}

// Whether the run writes (or, verifying only, reads) a page of the range: an
// application's pages are those the file addressed or the image fills (the
// bootloader jump, the moved reset jump); a patch's only those it addressed.
std::function<bool(int)> page_taken(const WriteRequest& request) {
    if (is_patch(request.addressed)) return [&](int page) { return page_addressed(request.addressed, page); };
    return [&](int page) { return is_page_used(request.image, request.addressed, page); };
}

bool guards_page_zero(const WriteRequest& request, const std::function<bool(int)>& taken) {
    return !request.verify_only && in_range(request.range, FIRST_PAGE) && in_range(request.range, GUARD_PAGE) &&
           taken(FIRST_PAGE);
}

PageBytes page_of(const FlashImage& image, int page) {
    PageBytes bytes;
    std::copy_n(image.begin() + page, PAGE_SIZE, bytes.begin());
    return bytes;
}

PageBytes with_word(PageBytes bytes, int offset, std::uint16_t word) {
    bytes[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(word & 0xFF);
    bytes[static_cast<std::size_t>(offset + 1)] = static_cast<std::uint8_t>(word >> 8);
    return bytes;
}

PageBytes with_guard_jumps(PageBytes bytes) {
    for (const int address : GUARD_JUMPS)
        bytes = with_word(bytes, address - GUARD_PAGE, jump_to_bootloader_from(address));
    return bytes;
}

// Reading ahead stops once the pages read that differ outnumber those the
// chip already holds by this many: a file that changed everywhere then
// costs a few reads more than writing it unread.
constexpr int READ_AHEAD_MARGIN = 3;

// What the run leaves on the chip, and the pages it writes to get there.
struct Layout {
    FlashImage target;
    std::vector<int> pages;  // address order
    // The slot's page goes out first with the slot erased, and whole only
    // once everything verified: until then the chip has no application to
    // start and stays in its bootloader, whatever cuts the run short.
    bool slot_held = false;
    bool guarded = false;  // page 0 is written: the guard page goes out before it

    bool writes(int page) const { return std::find(pages.begin(), pages.end(), page) != pages.end(); }
    void add(int page) {
        if (!writes(page)) pages.insert(std::upper_bound(pages.begin(), pages.end(), page), page);
    }
};

// A patch keeps the chip's bytes wherever the file says nothing.
void keep_chip_bytes(FlashImage& target, const AddressedBytes& addressed, int page, const PageBytes& chip) {
    for (int i = 0; i < PAGE_SIZE; ++i)
        if (!addressed[static_cast<std::size_t>(page + i)]) target[page + i] = chip[static_cast<std::size_t>(i)];
}

// The pages a patch cannot be planned without: what the file leaves of
// them is the chip's.
std::vector<int> patch_pages_needed(const WriteRequest& request) {
    const std::function<bool(int)> taken = page_taken(request);
    std::vector<int> pages;
    if (!is_patch(request.addressed)) return pages;
    if (in_range(request.range, FIRST_PAGE) && taken(FIRST_PAGE)) pages.push_back(FIRST_PAGE);
    if (in_range(request.range, SLOT_PAGE) && (!request.verify_only || taken(SLOT_PAGE))) pages.push_back(SLOT_PAGE);
    return pages;
}

// What the run leaves on the chip, and every page of the range it takes.
Layout lay_out_target(const WriteRequest& request, const ChipPages& chip) {
    const std::function<bool(int)> taken = page_taken(request);
    Layout layout{request.image, {}};
    for (int page = request.range.start; page < std::min(request.range.end, APP_END); page += PAGE_SIZE)
        if (taken(page)) layout.pages.push_back(page);
    if (!is_patch(request.addressed)) return layout;
    for (const int page : {FIRST_PAGE, SLOT_PAGE}) {
        if (!chip.contains(page) || !chip.at(page)) continue;
        const PageBytes& held = *chip.at(page);
        keep_chip_bytes(layout.target, request.addressed, page, held);
        // And the chip's slot and check word whatever the file says: the
        // reset jump there belongs to the application the patch is part of,
        // and a pair that does not agree stays so.
        if (page == SLOT_PAGE)
            std::copy_n(held.begin() + CHECK_OFFSET, START_JUMP_BYTES, layout.target.begin() + APP_VECTOR_CHECK);
    }
    return layout;
}

// Whether the chip was read to hold the page as the run leaves it.
bool already_held(const Layout& layout, const ChipPages& chip, int page) {
    const auto read = chip.find(page);
    return read != chip.end() && read->second && *read->second == page_of(layout.target, page);
}

Layout lay_out(const WriteRequest& request, const ChipPages& chip) {
    const std::function<bool(int)> taken = page_taken(request);
    const bool patch = is_patch(request.addressed);
    Layout layout = lay_out_target(request, chip);
    if (request.verify_only) return layout;
    std::erase_if(layout.pages, [&](int page) { return already_held(layout, chip, page); });
    // Nothing to change: nothing is written, the slot's jump stays.
    if (layout.pages.empty()) return layout;
    const bool slot_holds_a_jump = word_at(layout.target, APP_VECTOR_SLOT) != ERASED_WORD;
    // The jump is held back as a new one would be, whether its page changes
    // or not; a patch over an application holds its jump back so too.
    if (in_range(request.range, SLOT_PAGE) && slot_holds_a_jump && (patch || taken(SLOT_PAGE))) layout.add(SLOT_PAGE);
    layout.slot_held = layout.writes(SLOT_PAGE) && slot_holds_a_jump;
    layout.guarded = guards_page_zero(request, taken) && layout.writes(FIRST_PAGE);
    // A guard over a page the file does not write is taken back to what the
    // chip held there.
    // (While the pages are still being read, the chip's may not be known
    // yet: next_page_to_read asks for it then.)
    if (layout.guarded && !layout.writes(GUARD_PAGE)) {
        const auto held = chip.find(GUARD_PAGE);
        if (!taken(GUARD_PAGE) && held != chip.end() && held->second)
            std::copy(held->second->begin(), held->second->end(), layout.target.begin() + GUARD_PAGE);
        layout.add(GUARD_PAGE);
    }
    return layout;
}

// The next of the pages the run would write to compare, unless enough of
// those compared differ to write the rest unread.
std::optional<int> next_to_compare(const Layout& layout, const ChipPages& chip) {
    int differing = 0;
    for (const int page : layout.pages) {
        if (!chip.contains(page)) return differing < READ_AHEAD_MARGIN ? std::optional<int>(page) : std::nullopt;
        differing += already_held(layout, chip, page) ? -1 : 1;
    }
    return std::nullopt;
}

Step write_step(int address, const PageBytes& bytes) { return Step{StepKind::write, address, bytes}; }
Step verify_step(int address, const PageBytes& bytes) { return Step{StepKind::verify, address, bytes}; }

// The bootloader's own pages cannot be written through it (it refuses
// them), but a combined image names them: what it names is compared.
void compare_bootloader_area(const WriteRequest& request, WritePlan& plan) {
    for (int page = APP_END; page < IMAGE_SIZE; page += PAGE_SIZE) {
        PageMask named;
        for (int i = 0; i < PAGE_SIZE; ++i)
            named[static_cast<std::size_t>(i)] = request.addressed[static_cast<std::size_t>(page + i)];
        if (named.none()) continue;
        Step step = verify_step(page, page_of(request.image, page));
        step.compared = named;
        plan.push_back(step);
    }
}

}  // namespace

bool is_patch(const AddressedBytes& addressed) { return !addressed[0] && !addressed[1]; }

std::optional<PageToRead> next_page_to_read(const WriteRequest& request, const ChipPages& chip) {
    for (const int page : patch_pages_needed(request))
        if (!chip.contains(page)) return PageToRead{page, true};
    if (request.verify_only) return std::nullopt;
    if (const std::optional<int> page = next_to_compare(lay_out_target(request, chip), chip))
        return PageToRead{*page, false};
    const std::function<bool(int)> taken = page_taken(request);
    if (lay_out(request, chip).guarded && !taken(GUARD_PAGE) && !chip.contains(GUARD_PAGE))
        return PageToRead{GUARD_PAGE, true};
    return std::nullopt;
}

WritePlan plan_write(const WriteRequest& request, const ChipPages& chip) {
    const Layout layout = lay_out(request, chip);
    const auto page = [&](int address) { return page_of(layout.target, address); };
    const auto slot_erased = [&] {
        return with_word(with_word(page(SLOT_PAGE), SLOT_OFFSET, ERASED_WORD), CHECK_OFFSET, ERASED_WORD);
    };
    WritePlan plan;
    if (!request.verify_only) {
        if (layout.slot_held) plan.push_back(write_step(SLOT_PAGE, slot_erased()));
        if (layout.guarded) plan.push_back(write_step(GUARD_PAGE, with_guard_jumps(page(GUARD_PAGE))));
        for (const int address : layout.pages)
            if (!(layout.slot_held && address == SLOT_PAGE)) plan.push_back(write_step(address, page(address)));
    }
    // Nothing written and nothing compared (every page held already): no
    // verify pass either.
    const std::size_t writes = plan.size();
    for (const int address : layout.pages)
        plan.push_back(verify_step(address, layout.slot_held && address == SLOT_PAGE ? slot_erased() : page(address)));
    if (layout.slot_held) {
        plan.push_back(Step{StepKind::only_if_verified});
        plan.push_back(write_step(SLOT_PAGE, page(SLOT_PAGE)));
        plan.push_back(verify_step(SLOT_PAGE, page(SLOT_PAGE)));
    }
    compare_bootloader_area(request, plan);
    if (plan.size() > writes)
        plan.insert(plan.begin() + static_cast<std::ptrdiff_t>(writes), Step{StepKind::verify_begins});
    return plan;
}

}  // namespace vorla
