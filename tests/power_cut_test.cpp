// A write cut short by a power failure never leaves a chip that runs half an
// application. Application B is written over application A on the virtual
// chip, by vorlaFlash and by a host of the test's own that writes in plain
// address order, while the power fails at one page programming of the write:
// after the page's erase (the page left erased), right after its write, or in
// the middle of either (the page left torn), each in turn. Powered on again,
// the chip must print nothing (it stays in its bootloader) unless the cut came
// after the last write, when B runs whole; and a new run of the tool must
// flash B and start it. The firmware erases A's jump before any other page is written, so
// the plain order is safe too, but for the one moment no firmware can guard:
// page 0 erased while its successor still holds A's code.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_run.hpp"
#include "support/raw_line.hpp"
#include "support/sample_applications.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"
#include "support/virtual_chip.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
using namespace std::chrono_literals;

constexpr int APPLICATION_RATE = 19200;  // what the applications print at
// The watch after power-on lasts as long as the chip's own time takes for
// the bootloader's wait for a host (about a second), the start of an
// application and its greeting, however far a busy machine holds the chip
// back; then what it sent has a moment to cross the line.
const std::string WATCHED_UPTIME_MS = "1300";
const std::string UPTIME_MARK = "up " + WATCHED_UPTIME_MS + " ms";
constexpr auto POWER_ON_LIMIT = 30s;
constexpr auto LINE_CROSSING = 50ms;
constexpr std::size_t MOST_WATCHED = 64;
constexpr auto REPLY_WAIT = 300ms;  // a page's erase and write take 9 ms
constexpr auto LOG_POLL = 10ms;
constexpr auto START_LIMIT = 3s;
constexpr auto TOOL_RUN_LIMIT = 30s;
const std::string POWER_CUT_EVENT = "power cut:";

struct Program {
    std::string name;
    int table_bytes;
    int table_fill;
    std::string greeting;
};

// B is the larger, so that A's entry code lies in pages B's write reaches late.
const Program APPLICATION_A{"application_a", 64, 0x3C, "application A"};
const Program APPLICATION_B{"application_b", 96, 0x5A, "application B"};

// After the erase or the write of a page, or in the middle of either (torn).
enum class Moment { erased, written, erasing, writing };

const char* name_of(Moment moment) {
    switch (moment) {
        case Moment::erased:
            return "erased";
        case Moment::written:
            return "written";
        case Moment::erasing:
            return "erasing";
        case Moment::writing:
            return "writing";
    }
    return "";
}

// The page whose jump starts the application: the firmware rewrites it with
// the jump erased before it programs any page beside a jump, A's included.
constexpr int SLOT_PAGE = 0x06A0;

std::string power_cut_option(Moment moment, int programming) {
    return std::string(name_of(moment)) + ":" + std::to_string(programming);
}

std::string greeting_line(const Program& program) { return program.greeting + "\r\n"; }

std::string said(const Program& program) { return "application says \"" + program.greeting + "\\r\\n\""; }

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string visible(const std::string& text) {
    std::string shown;
    for (const char c : text) shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return shown;
}

// Where the chip's CPU was at the end of the watch, from its log after the
// last power-on.
enum class Whereabouts { bootloader, application_area, stopped };

Whereabouts whereabouts(const std::string& log) {
    const std::string since = log.substr(log.rfind("power on\n") == std::string::npos ? 0 : log.rfind("power on\n"));
    if (since.find("CPU stopped") != std::string::npos) return Whereabouts::stopped;
    const auto started = since.rfind("application started");
    const auto entered = since.rfind("bootloader entered");
    if (started == std::string::npos) return Whereabouts::bootloader;
    return entered != std::string::npos && entered > started ? Whereabouts::bootloader : Whereabouts::application_area;
}

// What the chip did after the power came back, in a few words.
std::string what_the_chip_did(const std::string& sent, Whereabouts where) {
    if (sent.empty()) {
        switch (where) {
            case Whereabouts::bootloader:
                return "printed nothing, stayed in its bootloader";
            case Whereabouts::application_area:
                return "printed nothing, runs in the application area (not its bootloader)";
            case Whereabouts::stopped:
                return "printed nothing, CPU stopped (crashed)";
        }
    }
    if (sent == greeting_line(APPLICATION_B)) return "B ran whole";
    if (sent == greeting_line(APPLICATION_A)) return "A ran whole";
    if (sent.find(APPLICATION_A.greeting) != std::string::npos) return "A's entry code ran: \"" + visible(sent) + "\"";
    return "ran half an application: \"" + visible(sent) + "\"";
}

// The applications' HEX files, and the chip's whole flash with each written
// by the tool, per firmware rate: built once for all cases.
class Programs {
public:
    static Programs& instance() {
        static Programs programs;
        return programs;
    }

    const std::string& hex(const Program& program) {
        std::string& path = hex_[program.name];
        if (path.empty()) {
            path = build_for_target(
                dir_, program.name, VORLA_SOURCE_DIR "/tests/power_cut/greeting_app.c",
                {"-Os", "-DTABLE_BYTES=" + std::to_string(program.table_bytes),
                 "-DTABLE_FILL=" + std::to_string(program.table_fill), "-DGREETING=\"" + program.greeting + "\""},
                "ihex");
        }
        return path;
    }

    // The flash of a chip that the tool has written `program` to, in a file.
    const std::string& flash_file(const Program& program, int rate) {
        std::string& path = flash_[{program.name, rate}];
        if (path.empty()) {
            const Flash written = flash_on_new_chip(program, rate);
            path = dir_.file(program.name + "_" + std::to_string(rate) + ".bin");
            write_flash_file(path, written);
        }
        return path;
    }

private:
    Flash flash_on_new_chip(const Program& program, int rate) {
        VirtualChip chip(bootloader_image(rate));
        const ToolUnderTest& tool = ToolUnderTest::instance();
        const PortMapping port = tool.connect(chip);
        ProcessOptions options;
        options.limit = TOOL_RUN_LIMIT;
        const ProcessResult result = tool.run({port.argument(), "-b" + std::to_string(rate), hex(program)}, options);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        return chip.stop();
    }

    TempDir dir_;
    std::map<std::string, std::string> hex_;
    std::map<std::pair<std::string, int>, std::string> flash_;
};

bool await(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(LOG_POLL);
    }
    return true;
}

bool marked_since_power_on(const VirtualChip& chip) {
    const std::string log = chip.log_text();
    const auto powered = log.rfind("power on\n");
    return powered != std::string::npos && log.find(UPTIME_MARK, powered) != std::string::npos;
}

// Powers the chip on and collects what it sends while the bootloader's
// entry window runs out.
std::string sent_after_power_on(const VirtualChip& chip) {
    const RawLine line(chip.terminal(), APPLICATION_RATE);
    chip.power_on();
    Bytes sent;
    const auto take = [&](std::chrono::milliseconds limit) {
        const Bytes part = line.receive(MOST_WATCHED - sent.size(), limit);
        sent.insert(sent.end(), part.begin(), part.end());
    };
    const bool watched = await(
        [&] {
            take(LOG_POLL);
            return marked_since_power_on(chip) || sent.size() >= MOST_WATCHED;
        },
        POWER_ON_LIMIT);
    EXPECT_TRUE(watched) << "no \"" << UPTIME_MARK << "\" since the power came on:\n" << chip.log_text();
    take(LINE_CROSSING);
    return text_of(sent);
}

struct CutRow {
    Moment moment;
    int programming;  // counted from 1 over the write's page programmings
    int page;
    std::string after_power_on;  // what the chip sent
    Whereabouts where;
    std::string afterwards;  // what a new run of the tool achieved, if one was made
};

void print_table(const char* title, const std::vector<CutRow>& rows) {
    std::printf("%s\n  %-8s %-11s %-5s  %s\n", title, "cut", "programming", "page", "after power-on");
    for (const CutRow& row : rows)
        std::printf("  %-8s %11d %04x  %s%s\n", name_of(row.moment), row.programming, row.page,
                    what_the_chip_did(row.after_power_on, row.where).c_str(),
                    row.afterwards.empty() ? "" : ("; " + row.afterwards).c_str());
    std::fflush(stdout);
}

// ---- the campaign ----------------------------------------------------------

// Who writes B: vorlaFlash (its plan: the jump's page with the jump erased
// first, the guard before page 0, the jump last once everything verified), or
// the test's own host in plain address order.
enum class Writer { tool, plain_order };

struct CampaignCase {
    std::string name;
    Writer writer;
    int rate;                 // the firmware's
    std::vector<int> sample;  // the page programmings the power fails at (empty: every one)
    std::vector<Moment> moments;
    int parts = 1;  // test cases its cuts are dealt out to, which run side by side
};

// Test names and failure messages show a case by its name.
void PrintTo(const CampaignCase& c, std::ostream* out) { *out << c.name; }

// One of a campaign's parts: its cuts, in order, from the `index`-th of
// `count` equal stretches, so that the parts together make every cut once.
template <typename Case>
struct Part {
    Case campaign;
    int index;
    int count;

    template <typename Cut>
    std::vector<Cut> of(const std::vector<Cut>& cuts) const {
        const auto begin = cuts.begin() + static_cast<std::ptrdiff_t>(cuts.size() * index / count);
        const auto end = cuts.begin() + static_cast<std::ptrdiff_t>(cuts.size() * (index + 1) / count);
        return {begin, end};
    }
};

template <typename Case>
void PrintTo(const Part<Case>& part, std::ostream* out) {
    PrintTo(part.campaign, out);
    if (part.count > 1) *out << "Part" << part.index + 1 << "Of" << part.count;
}

template <typename Case>
std::string name_of(const Part<Case>& part) {
    std::ostringstream name;
    PrintTo(part, &name);
    return name.str();
}

// Each case dealt out to its parts.
template <typename Case>
std::vector<Part<Case>> parts_of(const std::vector<Case>& cases) {
    std::vector<Part<Case>> parts;
    for (const Case& c : cases)
        for (int index = 0; index < c.parts; ++index) parts.push_back({c, index, c.parts});
    return parts;
}

// The firmware's page programmings while B replaces A, in order: the slot's
// page with A's jump erased (the firmware's own, before the first frame),
// then the writer's frames.
std::vector<int> programmings_of(Writer writer, const std::vector<int>& pages) {
    std::vector<int> order{SLOT_PAGE};
    if (writer == Writer::plain_order) {
        order.insert(order.end(), pages.begin(), pages.end());
        return order;
    }
    const std::vector<int> frames = write_order(pages);
    order.insert(order.end(), frames.begin(), frames.end());
    order.push_back(frames.front());  // the jump's page whole, once everything verified
    return order;
}

// Page 0 erased while the next page still holds A's code: a reset runs
// through the erased words into it. The tool's guard jump at 0x0020 covers a
// whole erase, not a torn one that leaves garbage of A's vectors in page 0's
// second half; the plain order has no guard.
bool page_zero_left_open(Writer writer, Moment moment, int page) {
    return page == 0x0000 && (moment == Moment::erasing || (writer == Writer::plain_order && moment == Moment::erased));
}

// The test's own host: frames of its own making, each page in address order
// (the jump's page, whose jump starts B, last of all as it comes last in the
// flash), then a read of each; stops where a frame gets no reply.
void write_in_address_order(const VirtualChip& chip, int rate, const Flash& image, const std::vector<int>& pages) {
    const RawLine line(chip.terminal(), rate);
    for (const int page : pages) {
        line.send(frame(1, page, Bytes(image.begin() + page, image.begin() + page + PAGE)));
        if (line.receive(1, REPLY_WAIT).empty()) return;  // the power failed
    }
    for (const int page : pages) {
        line.send(frame(2, page));
        if (line.receive(PAGE, REPLY_WAIT).size() != static_cast<std::size_t>(PAGE)) return;
    }
}

// A chip that holds an application starts it a second after power-on or
// reset unless a host speaks: the test's own read keeps it in its bootloader
// for the tool, which may start later than that on a loaded machine or
// under Wine.
void hold_in_bootloader(const VirtualChip& chip, int rate) {
    const RawLine line(chip.terminal(), rate);
    line.send(frame(2, 0x06C0));
    line.receive(PAGE, REPLY_WAIT);
}

class PowerCutFixture {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    Programs& programs = Programs::instance();

    ProcessResult run_tool(const VirtualChip& chip, int rate, std::vector<std::string> arguments,
                           ProcessOptions options = {}) {
        const PortMapping port = tool.connect(chip);
        arguments.insert(arguments.begin(), {port.argument(), "-b" + std::to_string(rate)});
        options.limit = TOOL_RUN_LIMIT;
        return tool.run(arguments, options);
    }

    // The write of B, ended (as by a host losing its own power) once the
    // chip has lost its power.
    void write_until_the_power_fails(const VirtualChip& chip, int rate) {
        hold_in_bootloader(chip, rate);
        ProcessOptions options;
        options.while_running = [&chip](pid_t child, const std::atomic<bool>& running) {
            await([&] { return !running || chip.log_text().find(POWER_CUT_EVENT) != std::string::npos; },
                  TOOL_RUN_LIMIT);
            if (running) ::kill(child, SIGKILL);
        };
        run_tool(chip, rate, {programs.hex(APPLICATION_B)}, options);
    }

    // B written again and started by the tool; says how that went. The
    // pages the chip already holds of B are left alone: which those are
    // depends on the cut.
    std::string flash_and_start_b(const VirtualChip& chip, int rate) {
        hold_in_bootloader(chip, rate);
        const int greetings_before = count_of(chip.log_text(), said(APPLICATION_B));
        const ProcessResult result = run_tool(chip, rate, {"-r", programs.hex(APPLICATION_B)});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(result.out.ends_with("Verify Ok.\n")) << result.out;
        EXPECT_EQ(result.err, "");
        const bool started =
            await([&] { return count_of(chip.log_text(), said(APPLICATION_B)) > greetings_before; }, START_LIMIT);
        EXPECT_TRUE(started) << chip.log_text();
        return result.status == 0 && started ? "flashed again, B runs" : "flashing B again FAILED";
    }
};

class PowerCutCampaign : public PowerCutFixture, public ::testing::TestWithParam<Part<CampaignCase>> {};

TEST_P(PowerCutCampaign, ChipStaysInItsBootloaderUntilTheLastWrite) {
    const CampaignCase& c = GetParam().campaign;
    if (c.writer == Writer::plain_order && tool.under_wine()) GTEST_SKIP() << "the test's own host runs natively";
    const std::string a_flash = programs.flash_file(APPLICATION_A, c.rate);
    const Flash b_flash = read_flash_file(programs.flash_file(APPLICATION_B, c.rate));
    const std::vector<int> pages = used_pages(b_flash);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<int> order = programmings_of(c.writer, pages);
    const int last = static_cast<int>(order.size());
    std::vector<int> programmings = c.sample;
    if (programmings.empty())
        for (int k = 1; k <= last; ++k) programmings.push_back(k);
    std::vector<std::pair<Moment, int>> cuts;
    for (const Moment moment : c.moments)
        for (const int k : programmings) cuts.emplace_back(moment, std::min(k, last));

    std::vector<CutRow> rows;
    for (const auto& [moment, programming] : GetParam().of(cuts)) {
        SCOPED_TRACE(power_cut_option(moment, programming));
        VirtualChip chip(a_flash,
                         {"--power-cut", power_cut_option(moment, programming), "--uptime-mark", WATCHED_UPTIME_MS});
        if (c.writer == Writer::tool) {
            write_until_the_power_fails(chip, c.rate);
        } else {
            write_in_address_order(chip, c.rate, b_flash, pages);
        }
        EXPECT_NE(chip.log_text().find(POWER_CUT_EVENT), std::string::npos) << chip.log_text();

        const std::string sent = sent_after_power_on(chip);
        const int page = order[programming - 1];
        CutRow row{moment, programming, page, sent, whereabouts(chip.log_text()), ""};
        if (page_zero_left_open(c.writer, moment, page)) {
            // Recorded, not judged: what runs is A's code past its erased
            // page 0, and only a programmer brings the chip back.
            row.afterwards = "page 0 left open: see firmware/README.md";
            rows.push_back(row);
            continue;
        }
        const bool whole = moment == Moment::written && programming == last;
        EXPECT_EQ(row.after_power_on, whole ? greeting_line(APPLICATION_B) : "") << chip.log_text();
        EXPECT_EQ(row.where, whole ? Whereabouts::application_area : Whereabouts::bootloader) << chip.log_text();
        // A chip that runs an application takes a reset to listen again.
        if (!row.after_power_on.empty()) chip.reset();
        row.afterwards = flash_and_start_b(chip, c.rate);
        rows.push_back(row);
    }
    print_table(("Power cuts while " + std::string(c.writer == Writer::tool ? "vorlaFlash" : "a plain-order host") +
                 " writes B over A at " + std::to_string(c.rate) + " Bd (" + name_of(GetParam()) + "):")
                    .c_str(),
                rows);
}

// The longer campaigns in parts of about twenty seconds each.
INSTANTIATE_TEST_SUITE_P(
    Writers, PowerCutCampaign,
    ::testing::ValuesIn(parts_of<CampaignCase>(
        {{"ToolAt19200", Writer::tool, 19200, {}, {Moment::erased, Moment::written}, 3},
         // A sample: the first frames, one in the middle, the last.
         {"ToolAt115200", Writer::tool, 115200, {1, 2, 3, 6, 99}, {Moment::erased, Moment::written}},
         {"ToolTornAt115200", Writer::tool, 115200, {}, {Moment::erasing, Moment::writing}, 3},
         {"PlainOrderAt115200",
          Writer::plain_order,
          115200,
          {},
          {Moment::erased, Moment::written, Moment::erasing, Moment::writing},
          4}})),
    [](const auto& info) { return name_of(info.param); });

// A page that programs wrongly without a sign (acknowledged, one byte stored
// wrong, as after a supply dip the host did not notice): the verify finds
// it, the jump is held back, and after a power cycle the chip stays in its
// bootloader instead of starting B with a wrong byte; a second flash runs B.
// Struck: page 0, a page in the middle, and the tool's own first write of the
// moved jump's page (the jump erased; the firmware's rewrite of that page
// with A's jump erased comes before it).
class PageThatProgramsWrongly : public PowerCutFixture, public ::testing::TestWithParam<int> {};

TEST_P(PageThatProgramsWrongly, KeepsTheChipInItsBootloader) {
    const int rate = GetParam();
    const std::string a_flash = programs.flash_file(APPLICATION_A, rate);
    const Flash b_flash = read_flash_file(programs.flash_file(APPLICATION_B, rate));
    const std::vector<int> pages = used_pages(b_flash);
    ASSERT_FALSE(HasFatalFailure());
    constexpr int SPOILED_BYTE = 16;  // the one the chip's bad write flips
    std::vector<CutRow> rows;
    for (const int page : {pages.front(), pages[pages.size() / 2], pages.back()}) {
        SCOPED_TRACE(format("bad write of %04x", page));
        const int write = page == SLOT_PAGE ? 2 : 1;
        VirtualChip chip(a_flash, {"--bad-write", format("%x:%d", page, write), "--uptime-mark", WATCHED_UPTIME_MS});
        hold_in_bootloader(chip, rate);
        const ProcessResult result = run_tool(chip, rate, {"-r", programs.hex(APPLICATION_B)});
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        const int address = page + SPOILED_BYTE;
        const std::string difference = format("Verify Error in %04x : write %02x != read ", address, b_flash[address]);
        EXPECT_NE(result.out.find(difference), std::string::npos) << result.out;
        EXPECT_TRUE(result.out.ends_with("Verify Error. errors=1\n" + std::string(HELD_BACK_LINE))) << result.out;
        const std::string sent = sent_after_power_on(chip);
        CutRow row{Moment::written, 0, page, sent, whereabouts(chip.log_text()), ""};
        EXPECT_EQ(row.after_power_on, "") << chip.log_text();
        EXPECT_EQ(row.where, Whereabouts::bootloader) << chip.log_text();
        row.afterwards = flash_and_start_b(chip, rate);
        rows.push_back(row);
    }
    print_table(("A page that programs wrongly while writing B over A at " + std::to_string(rate) +
                 " Bd (the verify fails, then power off and on):")
                    .c_str(),
                rows);
}

INSTANTIATE_TEST_SUITE_P(Rates, PageThatProgramsWrongly, ::testing::Values(19200, 115200),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

// ---- tears at the bit level ---------------------------------------------

// A real cut tears a page's erase or write bit by bit: some of the bits
// that change made it, the others did not. Seeded tears at every
// programming of page 0 and of the slot's page, by both writers: wherever
// page 0 is whole, the chip starts an application exactly when the torn
// slot holds an rjmp with its complement in the check word, and then only
// through a committed jump: never from another word. A torn rjmp with
// another offset is counted (its check refused it); tears of page 0 are
// counted by what the chip does (the figure in firmware/README.md).
constexpr std::uint32_t SEEDS_PER_TEAR = 6;
constexpr std::uint16_t BOOT_JUMP_WORD = 0xC35F;
constexpr int SLOT = 0x06BE;
constexpr int SLOT_CHECK = 0x06BC;

std::uint16_t word_at(const Flash& flash, int address) {
    return static_cast<std::uint16_t>(flash[address] | flash[address + 1] << 8);
}

bool is_rjmp(std::uint16_t word) { return (word & 0xF000) == 0xC000; }

// What the firmware starts an application for: an rjmp in the slot and its
// complement in the word before it.
bool holds_a_checked_jump(const Flash& flash) {
    const std::uint16_t slot = word_at(flash, SLOT);
    return is_rjmp(slot) && word_at(flash, SLOT_CHECK) == static_cast<std::uint16_t>(~slot);
}

struct TearCounts {
    int tears = 0;
    int bootloader = 0;        // printed nothing, stayed in its bootloader
    int committed = 0;         // A or B through its own committed jump
    int other_entry = 0;       // through a torn rjmp with another offset
    int refused_by_check = 0;  // a torn rjmp with another offset that its check kept from running
    int page_zero_open = 0;    // page 0 torn: ran something, not the bootloader
};

struct TearCase {
    std::string name;
    Writer writer;
    int rate;
    std::uint32_t first_seed;  // each case its own tears
    int parts = 1;             // as a campaign's
};

void PrintTo(const TearCase& c, std::ostream* out) { *out << c.name; }

class BitTearCampaign : public PowerCutFixture, public ::testing::TestWithParam<Part<TearCase>> {};

TEST_P(BitTearCampaign, SlotDecidesWhereverPageZeroIsWhole) {
    const TearCase& c = GetParam().campaign;
    // The tool's plan is the same program natively; the Windows build's
    // part of it is the power-cut campaign's.
    if (tool.under_wine()) GTEST_SKIP() << "runs natively";
    const Flash a_flash = read_flash_file(programs.flash_file(APPLICATION_A, c.rate));
    const Flash b_flash = read_flash_file(programs.flash_file(APPLICATION_B, c.rate));
    const std::vector<int> pages = used_pages(b_flash);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<int> order = programmings_of(c.writer, pages);
    const std::uint16_t committed[] = {word_at(a_flash, SLOT), word_at(b_flash, SLOT)};
    std::vector<std::string> cuts;
    for (std::size_t k = 1; k <= order.size(); ++k) {
        const int page = order[k - 1];
        if (page != 0x0000 && page != SLOT_PAGE) continue;
        for (const Moment moment : {Moment::erasing, Moment::writing})
            for (std::uint32_t seed = c.first_seed; seed < c.first_seed + SEEDS_PER_TEAR; ++seed)
                cuts.push_back(power_cut_option(moment, static_cast<int>(k)) + ":" + std::to_string(seed));
    }
    TearCounts counts;
    std::map<std::string, int> page_zero_outcomes;
    for (const std::string& cut : GetParam().of(cuts)) {
        SCOPED_TRACE(cut);
        VirtualChip chip(programs.flash_file(APPLICATION_A, c.rate),
                         {"--power-cut", cut, "--uptime-mark", WATCHED_UPTIME_MS});
        // What a torn page runs may break any rule; the bootloader may not.
        chip.judge_broken_rules_myself();
        if (c.writer == Writer::tool) {
            write_until_the_power_fails(chip, c.rate);
        } else {
            write_in_address_order(chip, c.rate, b_flash, pages);
        }
        ASSERT_NE(chip.log_text().find(POWER_CUT_EVENT), std::string::npos) << chip.log_text();
        const std::string sent = sent_after_power_on(chip);
        const Whereabouts where = whereabouts(chip.log_text());
        for (const std::string& rule : chip.broken_rules())
            EXPECT_LT(std::stoi(rule.substr(rule.rfind("(pc ") + 4), nullptr, 16), 0x06C0) << rule;
        const Flash torn = chip.stop();
        const std::uint16_t slot = word_at(torn, SLOT);
        const bool ran = !sent.empty() || where != Whereabouts::bootloader;
        ++counts.tears;
        if (word_at(torn, 0) != BOOT_JUMP_WORD) {
            ++page_zero_outcomes[what_the_chip_did(sent, where)];
            (ran ? counts.page_zero_open : counts.bootloader)++;
            continue;
        }
        const bool committed_slot = std::find(std::begin(committed), std::end(committed), slot) != std::end(committed);
        EXPECT_EQ(ran, holds_a_checked_jump(torn)) << format("slot %04x, check %04x: ", slot, word_at(torn, SLOT_CHECK))
                                                   << what_the_chip_did(sent, where) << "\n"
                                                   << chip.log_text();
        if (!ran) {
            ++counts.bootloader;
            if (is_rjmp(slot) && !committed_slot) ++counts.refused_by_check;
        } else if (committed_slot) {
            ++counts.committed;
        } else {
            ++counts.other_entry;
        }
    }
    EXPECT_EQ(counts.other_entry, 0) << "an application started from a word that is not its entry";
    std::printf(
        "Bit-level tears while %s writes B over A at %d Bd (%s): %d tears of page 0 and the slot's page\n"
        "  %d stayed in the bootloader (%d of them over a torn rjmp with another offset, refused by\n"
        "  its check), %d started an application through its committed jump,\n"
        "  %d through a torn rjmp with another offset, %d ran a torn page 0\n",
        c.writer == Writer::tool ? "vorlaFlash" : "a plain-order host", c.rate, name_of(GetParam()).c_str(),
        counts.tears, counts.bootloader, counts.refused_by_check, counts.committed, counts.other_entry,
        counts.page_zero_open);
    for (const auto& [outcome, count] : page_zero_outcomes)
        std::printf("  page 0 torn: %d x %s\n", count, outcome.c_str());
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, BitTearCampaign,
    ::testing::ValuesIn(parts_of<TearCase>({{"ToolAt19200", Writer::tool, 19200, 100, 4},
                                            {"ToolAt115200", Writer::tool, 115200, 200, 4},
                                            {"PlainOrderAt19200", Writer::plain_order, 19200, 300, 3},
                                            {"PlainOrderAt115200", Writer::plain_order, 115200, 400, 3}})),
    [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace vorla
