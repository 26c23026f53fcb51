// The write order without a port: each plan is checked against the safety
// rules that must hold after every prefix of its frames (support/
// write_safety.hpp: a reset enters the bootloader, page 0 guarded while
// erased, never a jump beside a changed page, the jump only after
// everything else verified), and carried out on a model chip (a page write
// replaces the page) for what it leaves. The addresses and jumps are the
// tests' own, not the tool's.
#include "app/write_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/write_safety.hpp"

namespace vorla {
namespace {

using Chunk = std::vector<std::uint8_t>;

constexpr int SLOT_PAGE = 0x06A0;
constexpr int SLOT = 0x06BE;
constexpr int SLOT_CHECK = 0x06BC;  // the jump's complement
constexpr int GUARD = 0x0020;
constexpr std::uint8_t BOOT_JUMP_BYTES[] = {0x5F, 0xC3};
constexpr std::uint8_t APP_JUMP_BYTES[] = {0x12, 0xC0};  // rjmp +0x12 at word 0
// From SLOT_CHECK: the check word, then the same jump seen from the slot.
constexpr std::uint8_t MOVED_JUMP_BYTES[] = {0x4C, 0x33, 0xB3, 0xCC};
constexpr std::uint8_t OLD_MOVED_JUMP_BYTES[] = {0x01, 0xC0};

std::uint16_t word_of(const std::uint8_t (&bytes)[2]) { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }

// A chip that holds an older application: every byte below the bootloader
// set, the bootloader jump at 0, its own jump in the slot and its check.
FlashImage old_application_chip() {
    FlashImage chip;
    for (int a = 0; a < IMAGE_SIZE; ++a) chip[a] = static_cast<std::uint8_t>(0x10 + a * 5 % 0xE0);
    put_word(chip, 0, word_of(BOOT_JUMP_BYTES));
    put_word(chip, SLOT, word_of(OLD_MOVED_JUMP_BYTES));
    put_word(chip, SLOT_CHECK, static_cast<std::uint16_t>(~word_of(OLD_MOVED_JUMP_BYTES)));
    return chip;
}

FlashImage blank_chip() {
    FlashImage chip;
    chip.fill(0xFF);
    put_word(chip, 0, word_of(BOOT_JUMP_BYTES));
    return chip;
}

struct PlanCase {
    std::string name;
    std::map<int, Chunk> file;
    FlashImage chip;
    bool verify_only = false;
    std::vector<int> read_first;
    // The frames in order: 'w' write, 'v' verify, '|' only if verified
    // (the newline before the verifies is left out).
    std::string order;
    std::vector<int> addresses;     // of the 'w' and 'v' frames
    std::map<int, Chunk> expected;  // what the chip holds after the plan, beyond the chip it started as
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

struct Prepared {
    FlashImage image;
    AddressedBytes addressed;
};

Prepared prepare(const std::map<int, Chunk>& file) {
    Prepared p;
    reset_image(p.image);
    for (const auto& [address, bytes] : file)
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            p.image[address + i] = bytes[i];
            p.addressed.set(address + i);
        }
    relocate_reset_vector(p.image);
    return p;
}

PageBytes page_of(const FlashImage& flash, int page) {
    PageBytes bytes;
    std::copy_n(flash.begin() + page, PAGE_SIZE, bytes.begin());
    return bytes;
}

// The slot and its check word.
bool slot_erased(const FlashImage& chip) {
    return std::all_of(chip.begin() + SLOT_CHECK, chip.begin() + SLOT + 2, [](std::uint8_t b) { return b == 0xFF; });
}

testing::Flash as_flash(const FlashImage& image) { return testing::Flash(image.begin(), image.end()); }

// The plan's frames as the safety rules take them.
std::vector<testing::WriteFrame> frames_of(const WritePlan& plan) {
    using Kind = testing::WriteFrame::Kind;
    std::vector<testing::WriteFrame> frames;
    for (const Step& step : plan) {
        const std::vector<std::uint8_t> bytes(step.bytes.begin(), step.bytes.end());
        if (step.kind == StepKind::write) frames.push_back({Kind::write, step.address, bytes});
        if (step.kind == StepKind::verify) frames.push_back({Kind::verify, step.address, bytes});
        if (step.kind == StepKind::only_if_verified) frames.push_back({Kind::gate, 0, {}});
    }
    return frames;
}

// Carries the plan out on `chip`; `verifies`: whether the reads match
// (false: the chip took some page wrongly, and the gate holds).
struct ModelRun {
    FlashImage chip;
    std::string order;
    std::vector<int> addresses;
    bool held_back = false;
};

ModelRun carry_out_on_model(const WritePlan& plan, FlashImage chip, bool verifies) {
    ModelRun run{chip, "", {}};
    for (const Step& step : plan) {
        switch (step.kind) {
            case StepKind::write:
                std::copy(step.bytes.begin(), step.bytes.end(), run.chip.begin() + step.address);
                run.order += 'w';
                run.addresses.push_back(step.address);
                break;
            case StepKind::verify_begins:
                break;
            case StepKind::verify:
                run.order += 'v';
                run.addresses.push_back(step.address);
                break;
            case StepKind::only_if_verified:
                run.order += '|';
                if (!verifies) {
                    run.held_back = true;
                    return run;
                }
                break;
        }
    }
    return run;
}

// The pages the plan asks for, in its order, each read from `chip` (but
// those in `unanswered`, which do not arrive whole).
struct Reads {
    std::vector<int> order;
    ChipPages pages;
};

Reads read_as_asked(const WriteRequest& request, const FlashImage& chip, const std::vector<int>& unanswered = {}) {
    Reads reads;
    while (const std::optional<PageToRead> next = next_page_to_read(request, reads.pages)) {
        const bool lost = std::find(unanswered.begin(), unanswered.end(), next->address) != unanswered.end();
        reads.order.push_back(next->address);
        reads.pages[next->address] = lost ? std::nullopt : std::optional<PageBytes>(page_of(chip, next->address));
    }
    return reads;
}

class WritePlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(WritePlanTest, OrderAndWhatACutLeaves) {
    const PlanCase& c = GetParam();
    const Prepared p = prepare(c.file);
    const WriteRequest request{p.image, p.addressed, FlashRange{}, c.verify_only};
    const Reads reads = read_as_asked(request, c.chip);
    EXPECT_EQ(reads.order, c.read_first);
    const WritePlan plan = plan_write(request, reads.pages);

    FlashImage final_chip = c.chip;
    for (const auto& [address, bytes] : c.expected) std::copy(bytes.begin(), bytes.end(), final_chip.begin() + address);
    EXPECT_EQ(testing::violations_after_every_prefix(as_flash(c.chip), frames_of(plan)), std::vector<std::string>{});
    const ModelRun run = carry_out_on_model(plan, c.chip, true);
    EXPECT_EQ(run.order, c.order);
    EXPECT_EQ(run.addresses, c.addresses);
    EXPECT_TRUE(run.chip == final_chip) << "the chip after the plan";

    // A verify that fails sends nothing after the gate: the chip keeps an
    // erased slot, or was never changed.
    const ModelRun failed = carry_out_on_model(plan, c.chip, false);
    if (failed.held_back) {
        EXPECT_TRUE(slot_erased(failed.chip));
    }
}

Chunk app_start(std::initializer_list<std::uint8_t> after_jump) {
    Chunk bytes(after_jump.size() + 2);
    bytes[0] = APP_JUMP_BYTES[0];
    bytes[1] = APP_JUMP_BYTES[1];
    std::copy(after_jump.begin(), after_jump.end(), bytes.begin() + 2);
    return bytes;
}

Chunk two(const std::uint8_t (&pair)[2]) { return Chunk{pair[0], pair[1]}; }
Chunk chip_page(const FlashImage& chip, int page) {
    return Chunk(chip.begin() + page, chip.begin() + page + PAGE_SIZE);
}

// Page `page` of the file as the chip gets it: what the file says, erased elsewhere.
Chunk file_page(int page, const std::map<int, Chunk>& file) {
    const Prepared p = prepare(file);
    return Chunk(p.image.begin() + page, p.image.begin() + page + PAGE_SIZE);
}

const FlashImage OLD = old_application_chip();

// The old application's slot torn by a power cut: its check word no longer
// the jump's complement (a bit left set).
FlashImage with_torn_check(FlashImage chip) {
    chip[SLOT_CHECK] |= 0x01;
    return chip;
}
const Chunk PAGE_OF_ONES(PAGE_SIZE, 0x11);

std::vector<PlanCase> plan_cases() {
    const std::map<int, Chunk> one_page{{0x0000, app_start({1, 2, 3, 4})}};
    const std::map<int, Chunk> two_pages{{0x0000, app_start({1, 2})}, {0x0020, PAGE_OF_ONES}};
    const std::map<int, Chunk> starts_with_boot_jump{{0x0000, two(BOOT_JUMP_BYTES)}, {0x0100, {9, 9}}};
    const std::map<int, Chunk> patch{{0x0400, {0xAA, 0xBB}}};
    const std::map<int, Chunk> patch_in_slot_page{{0x06A0, {0xAA, 0xBB}}};
    const std::map<int, Chunk> patch_in_page_0{{0x0004, {0xAA, 0xBB}}};
    Chunk slot_page_kept = chip_page(OLD, SLOT_PAGE);
    slot_page_kept[0] = 0xAA;
    slot_page_kept[1] = 0xBB;
    Chunk page_0_kept = chip_page(OLD, 0x0000);
    page_0_kept[4] = 0xAA;
    page_0_kept[5] = 0xBB;
    return {
        // Page 0 alone: 0x0020 is read, guarded, and put back as it was.
        {"one_page_application_over_an_old_one",
         one_page,
         OLD,
         false,
         {0x0000, SLOT_PAGE, GUARD},
         "wwwwvvv|wv",
         {SLOT_PAGE, GUARD, 0x0000, GUARD, 0x0000, GUARD, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         {{0x0000, file_page(0x0000, one_page)},
          {GUARD, chip_page(OLD, GUARD)},
          {SLOT_PAGE, file_page(SLOT_PAGE, one_page)}}},
        // The file writes 0x0020: the guard is its page with the jump.
        {"pages_0_and_0020",
         two_pages,
         OLD,
         false,
         {0x0000, GUARD, SLOT_PAGE},
         "wwwwvvv|wv",
         {SLOT_PAGE, GUARD, 0x0000, GUARD, 0x0000, GUARD, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         {{0x0000, file_page(0x0000, two_pages)}, {GUARD, PAGE_OF_ONES}, {SLOT_PAGE, file_page(SLOT_PAGE, two_pages)}}},
        {"onto_a_blank_chip",
         one_page,
         blank_chip(),
         false,
         {0x0000, SLOT_PAGE, GUARD},
         "wwwwvvv|wv",
         {SLOT_PAGE, GUARD, 0x0000, GUARD, 0x0000, GUARD, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         {{0x0000, file_page(0x0000, one_page)}, {SLOT_PAGE, file_page(SLOT_PAGE, one_page)}}},
        // Nothing in the slot: no jump to hold back. Page 0 is the blank
        // chip's already, and is left alone: no guard either.
        {"file_with_the_bootloader_jump_and_no_slot",
         starts_with_boot_jump,
         blank_chip(),
         false,
         {0x0000, 0x0100},
         "wv",
         {0x0100, 0x0100},
         {{0x0000, file_page(0x0000, starts_with_boot_jump)}, {0x0100, file_page(0x0100, starts_with_boot_jump)}}},
        {"verify_only", one_page, OLD, true, {}, "vv", {0x0000, SLOT_PAGE}, {}},
        // A patch: page 0 and the slot stay the chip's; the slot is held
        // erased while the patch goes in.
        {"patch_without_word_0",
         patch,
         OLD,
         false,
         {SLOT_PAGE, 0x0400},
         "wwvv|wv",
         {SLOT_PAGE, 0x0400, 0x0400, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         {{0x0400, file_page(0x0400, patch)}}},
        // A pair that does not agree goes back as the chip had it: the patch
        // does not make a torn jump start.
        {"patch_over_a_torn_slot",
         patch,
         with_torn_check(OLD),
         false,
         {SLOT_PAGE, 0x0400},
         "wwvv|wv",
         {SLOT_PAGE, 0x0400, 0x0400, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         {{0x0400, file_page(0x0400, patch)}}},
        {"patch_of_the_slots_page",
         patch_in_slot_page,
         OLD,
         false,
         {SLOT_PAGE},
         "wv|wv",
         {SLOT_PAGE, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         {{SLOT_PAGE, slot_page_kept}}},
        {"patch_in_page_0",
         patch_in_page_0,
         OLD,
         false,
         {0x0000, SLOT_PAGE, GUARD},
         "wwwwvvv|wv",
         {SLOT_PAGE, GUARD, 0x0000, GUARD, 0x0000, GUARD, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         {{0x0000, page_0_kept}}},
        // No application on the chip: nothing to hold back.
        {"patch_onto_a_chip_without_application",
         patch,
         blank_chip(),
         false,
         {SLOT_PAGE, 0x0400},
         "wv",
         {0x0400, 0x0400},
         {{0x0400, file_page(0x0400, patch)}}},
        {"patch_verified_only", patch_in_page_0, OLD, true, {0x0000}, "v", {0x0000}, {}},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, WritePlanTest, ::testing::ValuesIn(plan_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- pages the chip already holds ---------------------------------------------

// An application that fills the whole area, and chips that hold it, or hold
// it but for a page or two, or hold something else everywhere.
std::map<int, Chunk> full_application() {
    Chunk code(SLOT_CHECK, 0);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(0x20 + i * 11 % 0xC0);
    std::copy(std::begin(APP_JUMP_BYTES), std::end(APP_JUMP_BYTES), code.begin());
    return {{0x0000, code}};
}

FlashImage as_flashed(const Prepared& p) {
    FlashImage chip = OLD;
    std::copy_n(p.image.begin(), SLOT + 2, chip.begin());
    return chip;
}

FlashImage with_byte(FlashImage chip, int address, std::uint8_t byte) {
    chip[address] = byte;
    return chip;
}

FlashImage erased_start_jump(FlashImage chip) {
    std::fill(chip.begin() + SLOT_CHECK, chip.begin() + SLOT + 2, 0xFF);
    return chip;
}

// Each plan keeps the safety rules after every prefix of its frames, leaves
// the chip holding the file, writes only what differs and reads again only
// what it wrote; a file that changed everywhere costs a few reads more than
// today's order, and exactly its writes.
TEST(WritePlan, PagesTheChipHoldsAreLeftAlone) {
    const Prepared p = prepare(full_application());
    const FlashImage flashed = as_flashed(p);
    const int middle = 0x0340;
    const struct {
        const char* name;
        FlashImage chip;
        std::vector<int> unanswered;  // compared pages whose read does not arrive whole
        std::string order;            // as OrderAndWhatACutLeaves has it; "" for the full order
        std::vector<int> addresses;
        std::size_t reads;
    } rows[] = {
        {"already_held", flashed, {}, "", {}, APP_END / PAGE_SIZE},
        {"one_page_differs",
         with_byte(flashed, middle + 5, 0x00),
         {},
         "wwvv|wv",
         {SLOT_PAGE, middle, middle, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         APP_END / PAGE_SIZE},
        // Page 0 changes: the guard goes out before it and is put back.
        {"page_0_differs",
         with_byte(flashed, 0x0004, 0x00),
         {},
         "wwwwvvv|wv",
         {SLOT_PAGE, GUARD, 0x0000, GUARD, 0x0000, GUARD, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         APP_END / PAGE_SIZE},
        // A run held back after a verify error left the slot and its check
        // erased.
        {"only_the_slot_erased",
         erased_start_jump(flashed),
         {},
         "wv|wv",
         {SLOT_PAGE, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         APP_END / PAGE_SIZE},
        // A page whose read did not arrive whole is written as one that differs.
        {"a_compared_page_unanswered",
         flashed,
         {middle},
         "wwvv|wv",
         {SLOT_PAGE, middle, middle, SLOT_PAGE, SLOT_PAGE, SLOT_PAGE},
         APP_END / PAGE_SIZE},
        {"changed_everywhere", OLD, {}, "", {}, 3},
    };
    const WriteRequest request{p.image, p.addressed, FlashRange{}, false};
    const WritePlan unread_plan = plan_write(request, {});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Reads reads = read_as_asked(request, row.chip, row.unanswered);
        EXPECT_EQ(reads.order.size(), row.reads);
        const WritePlan plan = plan_write(request, reads.pages);
        EXPECT_EQ(testing::violations_after_every_prefix(as_flash(row.chip), frames_of(plan)),
                  std::vector<std::string>{});
        const ModelRun run = carry_out_on_model(plan, row.chip, true);
        EXPECT_TRUE(run.chip == flashed) << "the chip after the plan";
        if (row.chip == flashed && row.unanswered.empty()) {
            EXPECT_TRUE(plan.empty());
        } else if (row.order.empty()) {
            EXPECT_EQ(plan, unread_plan);
        } else {
            EXPECT_EQ(run.order, row.order);
            EXPECT_EQ(run.addresses, row.addresses);
        }
    }
}

// A patch the chip holds already writes nothing; one it does not is
// written as before.
TEST(WritePlan, APatchTheChipHoldsIsLeftAlone) {
    const Prepared p = prepare({{0x0400, {0xAA, 0xBB}}});
    const WriteRequest request{p.image, p.addressed, FlashRange{}, false};
    FlashImage patched = OLD;
    std::fill_n(patched.begin() + 0x0400, PAGE_SIZE, 0xFF);
    patched[0x0400] = 0xAA;
    patched[0x0401] = 0xBB;
    const Reads reads = read_as_asked(request, patched);
    EXPECT_EQ(reads.order, (std::vector<int>{SLOT_PAGE, 0x0400}));
    EXPECT_TRUE(plan_write(request, reads.pages).empty());
}

// The moved jump and its check go out in the last write, and only after the
// gate; before it the slot's page goes out with both erased.
TEST(WritePlan, TheJumpGoesOutLastAndOnlyAfterTheGate) {
    const Prepared p = prepare({{0x0000, app_start({1, 2, 3, 4})}});
    const WriteRequest request{p.image, p.addressed, FlashRange{}, false};
    ChipPages chip{{GUARD, page_of(OLD, GUARD)}};
    const WritePlan plan = plan_write(request, chip);
    const auto gate = std::find_if(plan.begin(), plan.end(),
                                   [](const Step& step) { return step.kind == StepKind::only_if_verified; });
    ASSERT_NE(gate, plan.end());
    for (auto step = plan.begin(); step != plan.end(); ++step) {
        if (step->kind != StepKind::write || step->address != SLOT_PAGE) continue;
        const Chunk jump_and_check(step->bytes.begin() + (SLOT_CHECK - SLOT_PAGE), step->bytes.end());
        const Chunk expected = step > gate ? Chunk(std::begin(MOVED_JUMP_BYTES), std::end(MOVED_JUMP_BYTES))
                                           : Chunk(std::size(MOVED_JUMP_BYTES), 0xFF);
        EXPECT_EQ(jump_and_check, expected) << "write of the slot's page at frame " << step - plan.begin();
    }
}

// The bootloader refuses writes to its own pages, and a combined image
// names them: what the file names there is compared, after the commit (a
// difference is no half application to hold back), and no write frame goes
// out for them, with -B neither.
TEST(WritePlan, BootloaderAreaIsComparedNeverWritten) {
    const Prepared p = prepare({{0x0000, app_start({1, 2})}, {0x06D0, {0x11, 0x22}}, {0x07FF, {0x33}}});
    for (const FlashRange range : {FlashRange{}, WHOLE_FLASH}) {
        for (const bool verify_only : {false, true}) {
            SCOPED_TRACE(std::to_string(range.end) + (verify_only ? " verify only" : ""));
            const WriteRequest request{p.image, p.addressed, range, verify_only};
            const WritePlan plan = plan_write(request, read_as_asked(request, OLD).pages);
            for (const Step& step : plan) {
                if (step.kind == StepKind::write) {
                    EXPECT_LT(step.address, APP_END) << "a write frame for the bootloader";
                }
            }
            ASSERT_GE(plan.size(), 2u);
            const Step& first = plan[plan.size() - 2];
            const Step& second = plan.back();
            EXPECT_EQ(first.kind, StepKind::verify);
            EXPECT_EQ(first.address, 0x06C0);
            EXPECT_EQ(first.compared, PageMask().set(0x10).set(0x11));
            EXPECT_EQ(first.bytes[0x10], 0x11);
            EXPECT_EQ(first.bytes[0x11], 0x22);
            EXPECT_EQ(second.kind, StepKind::verify);
            EXPECT_EQ(second.address, 0x07E0);
            EXPECT_EQ(second.compared, PageMask().set(31));
            EXPECT_EQ(second.bytes[31], 0x33);
            // Every page below the bootloader is compared whole.
            for (const Step& step : plan) {
                if (step.kind == StepKind::verify && step.address < APP_END) {
                    EXPECT_TRUE(step.compared.all());
                }
            }
        }
    }
}

}  // namespace
}  // namespace vorla
