// How close vorlaFlash comes to the time the line allows. The real tool runs
// against the simulated device with line timing and a known programming
// time; each run's floor is computed from the device's frame log (see
// line_floor.hpp) and set against the wall time. The device carries our
// firmware's image in its bootloader area, where the tool can recognise it;
// for our firmware the floor is wire and programming alone, for another
// bootloader the original pacing's fixed pauses are added, and a board behind
// an adapter that holds each reply back shows what such a timer costs. It
// also flashes the virtual chip, where the real bootloader firmware programs
// each page with two SPM operations that halt the CPU for 4.5 ms each.
//
// With VORLA_WINDOWS_TOOL=<exe> (and a WINEPREFIX) the Windows build runs
// under Wine instead; Wine's own start-up is measured apart and taken off the
// figures, since a Windows user never pays it.
//
// Usage: flash_bench [--runs N]
#include <unistd.h>

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device_pacing.hpp"
#include "image/flash_image.hpp"
#include "line_floor.hpp"
#include "support/hex_text.hpp"
#include "support/simulated_device.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"
#include "support/virtual_chip.hpp"
#include "timed_child.hpp"

namespace vorla::bench {

namespace {

using testing::PortMapping;
using testing::SimulatedDevice;
using testing::TempDir;
using testing::ToolUnderTest;
using testing::VirtualChip;

constexpr int DEFAULT_RUNS = 5;
constexpr int PACING_REPETITIONS = 10;
constexpr double PROGRAM_MS = 9;
// The chip's flash is busy 4.5 ms for the page erase and 4.5 ms for the write.
constexpr double CHIP_PROGRAM_MS = 2 * 4.5;
// A common USB serial adapter family's latency timer, by default.
constexpr double ADAPTER_HOLD_MS = 16;
constexpr double CPU_SHARE_GOAL = 0.05;
constexpr std::uint16_t APPLICATION_RESET_JUMP = 0xC012;  // rjmp to word 0x0013
constexpr int APPLICATION_PAGES = APP_END / PAGE_SIZE;
// The slot's page goes out first with the slot erased, page 0x0020 with a
// jump into the bootloader before page 0, and the slot's page once more with
// the jump once everything verified, which is then read again: among the
// frames that does twice, two write frames more than pages and one read.
constexpr int WRITE_FRAMES = APPLICATION_PAGES + 2;
constexpr int VERIFY_READS = APPLICATION_PAGES + 1;
// Before writing, the used pages are read to leave alone those the chip
// holds already; onto a chip that holds none of them, the first three read
// differ and the rest go out unread.
constexpr int COMPARED_PAGES_CHANGED_EVERYWHERE = 3;
// The same image again: every used page compared, none written.
constexpr int COMPARED_PAGES_ALL = APPLICATION_PAGES;
// One page changed: the slot's page with its slot erased, the page, and the
// slot's page whole; the page and the slot's page verified, the slot's page
// again after its jump.
constexpr int ONE_PAGE_WRITE_FRAMES = 3;
constexpr int ONE_PAGE_VERIFY_READS = 3;
constexpr int CHANGED_PAGE = 0x0340;
// A byte of every page of the bootloader's area differs in the foreign
// bootloader, at this offset into the page (where the images for all rates
// agree, so that it differs from each of them).
constexpr int FOREIGN_BYTE_IN_PAGE = 5;
constexpr int START_UP_RUNS = 9;

constexpr int RATES[] = {19200, 115200};
// The rate the wall-time goals are set for.
constexpr int FAST_BAUD = 115200;

// What a run is judged against; a zero is no goal.
struct Goal {
    double ratio_at_most = 0;  // wall / floor
    double seconds_below = 0;  // wall, at FAST_BAUD only
};

constexpr Goal PACED_BY_REPLIES{1.05};
constexpr Goal ORIGINAL_PACING{1.01};
constexpr Goal SAME_AGAIN{0, 0.30};
constexpr Goal ONE_PAGE{0, 0.35};
constexpr Goal NONE{};

// The board at the other end of the line.
enum class Board {
    ours,     // the simulated device with our firmware's image in its bootloader area
    foreign,  // the same with a byte of every page of that area changed: another bootloader
    adapter,  // ours behind a USB adapter whose latency timer holds each reply back
    chip,     // the virtual chip running the firmware itself
};

struct BoardSpec {
    const char* name;
    BoardTimes times;
    HostPacing ideal;  // how the floor's ideal host paces the line
};

BoardSpec spec_of(Board board) {
    switch (board) {
        case Board::ours:
            return {"ours", {PROGRAM_MS, 0}, HostPacing::by_replies};
        case Board::foreign:
            return {"foreign", {PROGRAM_MS, 0}, HostPacing::fixed_pauses};
        case Board::adapter:
            return {"adapter", {PROGRAM_MS, ADAPTER_HOLD_MS}, HostPacing::by_replies};
        case Board::chip:
            return {"chip", {CHIP_PROGRAM_MS, 0}, HostPacing::by_replies};
    }
    throw std::logic_error("unknown board");
}

// What the device's application area holds before the run.
enum class Held {
    blank,             // nothing but the jump into the bootloader
    chip_flash,        // an application, for a read-back
    the_image,         // the image as vorlaFlash leaves it
    one_page_changed,  // the same but for a byte of CHANGED_PAGE
};

struct Job {
    const char* name;
    Board board;
    const char* tool_option;  // before the file name; empty for none
    Held held;
    int pages_written;
    int application_reads;  // reads below the bootloader's area; the tool may read there too
    Goal goal;
    bool on_terminal = false;  // standard output a pseudo-terminal: the progress lines drawn
};

constexpr int FULL_READS = COMPARED_PAGES_CHANGED_EVERYWHERE + VERIFY_READS;

constexpr Job JOBS[] = {
    {"full image", Board::ours, "", Held::blank, WRITE_FRAMES, FULL_READS, PACED_BY_REPLIES},
    {"full img tty", Board::ours, "", Held::blank, WRITE_FRAMES, FULL_READS, PACED_BY_REPLIES, true},
    {"same again", Board::ours, "", Held::the_image, 0, COMPARED_PAGES_ALL, SAME_AGAIN},
    {"one page", Board::ours, "", Held::one_page_changed, ONE_PAGE_WRITE_FRAMES,
     COMPARED_PAGES_ALL + ONE_PAGE_VERIFY_READS, ONE_PAGE},
    {"read-back -rp", Board::ours, "-rp", Held::chip_flash, 0, APPLICATION_PAGES, NONE},
    {"full image", Board::foreign, "", Held::blank, WRITE_FRAMES, FULL_READS, ORIGINAL_PACING},
    {"full image", Board::adapter, "", Held::blank, WRITE_FRAMES, FULL_READS, NONE},
    {"full image", Board::chip, "", Held::blank, WRITE_FRAMES, FULL_READS, NONE},
};

// A pseudo-terminal for the tool's output, read as a terminal would be, so
// that the tool draws its progress lines and never waits for room.
class TerminalSink {
public:
    TerminalSink() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave_path_ = ::ptsname(master_);
        // Held open until the end, so that the reader sees the end only then.
        slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        reader_ = std::thread([this] {
            char buffer[4096];
            while (::read(master_, buffer, sizeof buffer) > 0) {
            }
        });
    }
    ~TerminalSink() {
        ::close(slave_);
        reader_.join();
        ::close(master_);
    }
    TerminalSink(const TerminalSink&) = delete;
    TerminalSink& operator=(const TerminalSink&) = delete;
    const std::string& path() const { return slave_path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::thread reader_;
};

struct RunFigures {
    double wall = 0;
    double floor = 0;
    double cpu_share = 0;
    LineTraffic traffic;
};

struct Case {
    const Job& job;
    int baud;
    std::vector<RunFigures> runs;
};

// Every page of the application area used, the slot and its check word left
// erased for the moved jump, and `first_word` at 0: a relative jump that the tool relocates
// as it would a real application's, or the bootloader jump that a chip's
// flash starts with (a read-back of anything else is not the flash).
std::vector<std::uint8_t> application_bytes(std::uint16_t first_word) {
    std::vector<std::uint8_t> bytes(APP_END);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    bytes[0] = first_word & 0xFF;
    bytes[1] = first_word >> 8;
    std::fill_n(bytes.begin() + APP_VECTOR_CHECK, APP_VECTOR_SLOT + WORD_SIZE - APP_VECTOR_CHECK, ERASED_BYTE);
    return bytes;
}

std::string application_hex() { return testing::intel_hex({{0x0000, application_bytes(APPLICATION_RESET_JUMP)}}); }

// A chip's flash as a read-back meets it: the application behind the
// bootloader jump (the board's own bootloader behind it).
std::string chip_flash_hex() { return testing::intel_hex({{0x0000, application_bytes(BOOT_JUMP)}}); }

// The application as the tool leaves it on the chip (its reset jump moved
// into the slot), `changed` bytes at the addresses given flipped.
std::string flashed_hex(const std::vector<int>& changed) {
    FlashImage image;
    reset_image(image);
    const std::vector<std::uint8_t> bytes = application_bytes(APPLICATION_RESET_JUMP);
    std::copy(bytes.begin(), bytes.end(), image.begin());
    relocate_reset_vector(image);
    for (const int address : changed) image[address] ^= 0xFF;
    return testing::intel_hex({{0x0000, std::vector<std::uint8_t>(image.begin(), image.begin() + APP_END)}});
}

// The firmware's whole image for a rate, as its build makes it.
std::string firmware_binary(int baud) {
    return std::string(FIRMWARE_DIR) + "/bootloader_" + std::to_string(baud) + ".bin";
}

// Another bootloader than ours: our image with a byte of every page of its
// area changed, so that whatever part of the area a host reads differs.
testing::Flash foreign_bootloader(int baud) {
    testing::Flash image = testing::read_flash_file(firmware_binary(baud));
    if (image.size() != IMAGE_SIZE) throw std::runtime_error("no firmware image " + firmware_binary(baud));
    for (int page = APP_END; page < IMAGE_SIZE; page += PAGE_SIZE) image[page + FOREIGN_BYTE_IN_PAGE] ^= 0xFF;
    return image;
}

// The file the tool writes, the application areas a device may hold, and the
// foreign bootloader for each rate.
struct ImageFiles {
    std::string application;
    std::string on_chip;
    std::string flashed;
    std::string one_page_changed;
    std::vector<std::string> foreign;  // by the index of the rate in RATES

    const std::string* held(Held held) const {
        switch (held) {
            case Held::blank:
                return nullptr;
            case Held::chip_flash:
                return &on_chip;
            case Held::the_image:
                return &flashed;
            case Held::one_page_changed:
                return &one_page_changed;
        }
        return nullptr;
    }

    std::string bootloader(Board board, int baud) const {
        if (board != Board::foreign) return firmware_binary(baud);
        const auto rate = std::find(std::begin(RATES), std::end(RATES), baud);
        return foreign[static_cast<std::size_t>(rate - std::begin(RATES))];
    }
};

ImageFiles write_image_files(const TempDir& dir) {
    ImageFiles files{dir.write("application.hex", application_hex()),
                     dir.write("on_chip.hex", chip_flash_hex()),
                     dir.write("flashed.hex", flashed_hex({})),
                     dir.write("one_page_changed.hex", flashed_hex({CHANGED_PAGE + 5})),
                     {}};
    for (const int baud : RATES) {
        const std::string path = dir.file("foreign_" + std::to_string(baud) + ".bin");
        testing::write_flash_file(path, foreign_bootloader(baud));
        files.foreign.push_back(path);
    }
    return files;
}

std::string file_text(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

std::string milliseconds_text(double milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", milliseconds);
    return text;
}

// Line timing on (no --instant), the board's programming time, reply hold
// and bootloader.
std::vector<std::string> device_options(Board board, int baud, const ImageFiles& files) {
    const BoardTimes times = spec_of(board).times;
    std::vector<std::string> options{"--program-ms", milliseconds_text(times.program_ms), "--bootloader",
                                     files.bootloader(board, baud)};
    if (times.reply_hold_ms > 0)
        options.insert(options.end(), {"--reply-hold", milliseconds_text(times.reply_hold_ms)});
    return options;
}

std::vector<std::string> tool_command(const PortMapping& port, const Job& job, int baud, const std::string& file) {
    std::vector<std::string> arguments{port.argument(), "-b" + std::to_string(baud)};
    if (*job.tool_option != '\0') arguments.push_back(job.tool_option);
    arguments.push_back(file);
    return ToolUnderTest::instance().command(arguments);
}

ChildTimes run_tool(const std::vector<std::string>& command, const Job& job, const std::string& output) {
    std::optional<TerminalSink> terminal;
    if (job.on_terminal) terminal.emplace();
    const ChildTimes times = run_timed(command, terminal ? terminal->path() : output);
    if (times.status != 0)
        throw std::runtime_error(std::string(job.name) + " ended with status " + std::to_string(times.status) + ":\n" +
                                 file_text(output));
    return times;
}

RunFigures figures(const ChildTimes& times, const LineTraffic& traffic, const Job& job, int baud) {
    const BoardSpec board = spec_of(job.board);
    return {times.wall_seconds, floor_seconds(traffic, baud, board.times, board.ideal),
            times.cpu_seconds / times.wall_seconds, traffic};
}

// The real firmware for the rate on the virtual chip; the tool must verify
// without an error, or the run measured nothing. The chip logs no frames, but
// the tool sends it the very frames it sent our firmware's image on the
// simulated device for the same job: `frames`.
RunFigures run_on_chip(const Job& job, int baud, const std::string& hex_path, const LineTraffic& frames) {
    TempDir dir;
    VirtualChip chip(testing::bootloader_image(baud));
    const PortMapping port = ToolUnderTest::instance().connect(chip);
    return figures(run_tool(tool_command(port, job, baud, hex_path), job, dir.file("output")), frames, job, baud);
}

RunFigures run_on_device(const Job& job, int baud, const ImageFiles& files) {
    TempDir dir;
    std::vector<std::string> options = device_options(job.board, baud, files);
    if (const std::string* held = files.held(job.held)) options.insert(options.end(), {"--flash-in", *held});
    SimulatedDevice device(options);
    const PortMapping port = ToolUnderTest::instance().connect(device);

    const bool read_back = *job.tool_option != '\0';
    const std::string file = read_back ? dir.file("read.hex") : files.application;
    const ChildTimes times = run_tool(tool_command(port, job, baud, file), job, dir.file("output"));

    const LineTraffic traffic = count_traffic(device.log());
    const int application_reads = traffic.pages_read - traffic.bootloader_area_reads;
    if (traffic.pages_written != job.pages_written || application_reads != job.application_reads)
        throw std::runtime_error(std::string(spec_of(job.board).name) + " " + job.name + " wrote " +
                                 std::to_string(traffic.pages_written) + " pages and read " +
                                 std::to_string(application_reads) + " below the bootloader");
    return figures(times, traffic, job, baud);
}

// The case whose frames the chip's case was sent: our firmware's image on
// the simulated device, the same job, the same rate.
const Case& frames_source(const Case& chip_case, const std::vector<Case>& cases) {
    for (const Case& c : cases)
        if (c.job.board == Board::ours && c.baud == chip_case.baud && c.job.held == chip_case.job.held &&
            std::strcmp(c.job.tool_option, chip_case.job.tool_option) == 0 && !c.job.on_terminal)
            return c;
    throw std::logic_error("no case on our firmware's image for the chip's");
}

// `cases` in the order they run, so that the chip's source ran first in the round.
RunFigures run_once(const Case& c, const std::vector<Case>& cases, const ImageFiles& files) {
    if (c.job.board != Board::chip) return run_on_device(c.job, c.baud, files);
    const Case& source = frames_source(c, cases);
    if (source.runs.size() != c.runs.size() + 1) throw std::logic_error("the chip's case ran before its source");
    return run_on_chip(c.job, c.baud, files.application, source.runs.back().traffic);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double median_of(const std::vector<RunFigures>& runs, double RunFigures::*figure) {
    std::vector<double> values;
    for (const RunFigures& run : runs) values.push_back(run.*figure);
    return median(values);
}

const char* verdict(bool met) { return met ? "ok" : "MISSED"; }

// Other work on the machine delays every wake-up of the tool and the device
// alike; the figures mean little when it was busy.
void print_load(const char* when) {
    double load = 0;
    if (getloadavg(&load, 1) == 1)
        std::printf("load average %s: %.2f on %ld cores\n", when, load, sysconf(_SC_NPROCESSORS_ONLN));
}

void print_pacing_of(const char* target, const std::string& terminal, int baud, const BoardTimes& times) {
    for (const PacingFigure& figure : measure_device_pacing(terminal, baud, times, PACING_REPETITIONS)) {
        const double ratio = figure.measured_seconds / figure.wire_seconds;
        std::printf("  %-9s %-32s %7d %12.2f %9.2f %7.3f%s\n", target, figure.exchange.c_str(), baud,
                    figure.measured_seconds / MS, figure.wire_seconds / MS, ratio,
                    ratio < 1 ? "  FASTER THAN THE WIRE" : "");
    }
}

void print_pacing(const ImageFiles& files) {
    std::printf(
        "Device pacing (fastest of %d exchanges; a ratio below 1 would mean the device outruns\n"
        "the wire and the table below flatters the tool):\n",
        PACING_REPETITIONS);
    std::printf("  %-9s %-32s %7s %12s %9s %7s\n", "device", "exchange", "rate", "measured ms", "wire ms", "ratio");
    for (const int baud : RATES) {
        for (const Board board : {Board::ours, Board::adapter}) {
            SimulatedDevice device(device_options(board, baud, files));
            print_pacing_of(spec_of(board).name, device.terminal(), baud, spec_of(board).times);
        }
        VirtualChip chip(testing::bootloader_image(baud));
        print_pacing_of(spec_of(Board::chip).name, chip.terminal(), baud, spec_of(Board::chip).times);
    }
    std::printf("\n");
}

// What starting and ending the tool costs without a port, median of a few
// runs: under Wine that is Wine's own start-up, which no Windows user pays.
double start_up_seconds() {
    TempDir dir;
    std::vector<double> walls;
    for (int i = 0; i < START_UP_RUNS; ++i)
        walls.push_back(run_timed(ToolUnderTest::instance().command({"-h"}), dir.file("output")).wall_seconds);
    return median(walls);
}

// "ok (<=1.05)", "MISSED (<300 ms)", or blank where the case has no goal.
std::string goal_text(const Goal& goal, int baud, double ratio, double wall) {
    char text[32] = "";
    if (goal.ratio_at_most > 0)
        std::snprintf(text, sizeof text, "%s (<=%.2f)", verdict(ratio <= goal.ratio_at_most), goal.ratio_at_most);
    else if (goal.seconds_below > 0 && baud == FAST_BAUD)
        std::snprintf(text, sizeof text, "%s (<%.0f ms)", verdict(wall < goal.seconds_below), goal.seconds_below / MS);
    return text;
}

// The best run shows what the tool does when nothing else on the machine or
// its host gets in the way; a wide gap to the median means the figures are
// disturbed, not that the tool got slower. `start_up` is taken off every
// wall time before the ratios.
void print_case(const Case& c, double start_up) {
    const double wall = median_of(c.runs, &RunFigures::wall) - start_up;
    const double floor = median_of(c.runs, &RunFigures::floor);
    const double ratio = wall / floor;
    const RunFigures& best =
        *std::min_element(c.runs.begin(), c.runs.end(),
                          [](const RunFigures& a, const RunFigures& b) { return a.wall / a.floor < b.wall / b.floor; });
    const double best_ratio = (best.wall - start_up) / best.floor;
    const double share = median_of(c.runs, &RunFigures::cpu_share);
    const LineTraffic& frames = c.runs.back().traffic;
    std::printf("  %-7s %-13s %6d %6d %5d %9.1f %9.1f %6.3f %6.3f %-15s %5.2f%% %s\n", spec_of(c.job.board).name,
                c.job.name, c.baud, frames.pages_written, frames.pages_read, wall / MS, floor / MS, ratio, best_ratio,
                goal_text(c.job.goal, c.baud, ratio, wall).c_str(), share * 100, verdict(share <= CPU_SHARE_GOAL));
}

const Case* find_case(const std::vector<Case>& cases, Board board, const char* job, int baud) {
    for (const Case& c : cases)
        if (c.job.board == board && c.baud == baud && std::strcmp(c.job.name, job) == 0) return &c;
    return nullptr;
}

// What the adapter's latency timer costs per full image: its median wall time
// over that of the same job straight on our board.
void print_adapter_cost(const std::vector<Case>& cases) {
    for (const int baud : RATES) {
        const Case* held = find_case(cases, Board::adapter, "full image", baud);
        const Case* straight = find_case(cases, Board::ours, "full image", baud);
        if (held == nullptr || straight == nullptr) continue;
        const double cost = median_of(held->runs, &RunFigures::wall) - median_of(straight->runs, &RunFigures::wall);
        std::printf("  a %.0f ms latency timer costs %.2f s per full image at %d Bd (%d replies held)\n",
                    ADAPTER_HOLD_MS, cost, baud, held->runs.back().traffic.replies);
    }
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const Job& job : JOBS)
        for (const int baud : RATES) cases.push_back({job, baud, {}});
    return cases;
}

void print_table_head(int runs, bool under_wine) {
    std::printf(
        "vorlaFlash%s, %d-page image, median of %d runs (best: the ratio of the fastest run);\n"
        "programming per page: simulated device %.0f ms, virtual chip %.1f ms (erase and write),\n"
        "where the chip's firmware also runs its own code between the bytes. Boards: ours = our\n"
        "firmware's image in the bootloader area; foreign = that image with a byte of every page\n"
        "changed; adapter = ours with each reply held %.0f ms; chip = the firmware itself.\n",
        under_wine ? ".exe" : "", APPLICATION_PAGES, runs, PROGRAM_MS, CHIP_PROGRAM_MS, ADAPTER_HOLD_MS);
    std::printf(
        "  floor = line bytes x 10 bit times + programming per write frame (+ the adapter's hold\n"
        "          per reply); foreign: + 12 + 3 ms per write frame + 14 ms per read, the original\n"
        "          pacing's pauses. writes/reads: the frames that went out (the chip's: the same\n"
        "          job's on ours). Wall-time goals are set at %d Bd.\n",
        FAST_BAUD);
    std::printf("  %-7s %-13s %6s %6s %5s %9s %9s %6s %6s %-15s %6s %s\n", "board", "job", "rate", "writes", "reads",
                "wall ms", "floor ms", "ratio", "best", "goal", "CPU", "(<=5%)");
}

void run_benchmark(int runs) {
    TempDir dir;
    const ImageFiles files = write_image_files(dir);
    print_load("at the start");
    print_pacing(files);
    std::fflush(stdout);

    // Round by round rather than case by case, so that a burst of other work
    // on the machine spreads over all cases instead of spoiling one.
    std::vector<Case> cases = all_cases();
    for (int i = 0; i < runs; ++i)
        for (Case& c : cases) c.runs.push_back(run_once(c, cases, files));

    const bool under_wine = ToolUnderTest::instance().under_wine();
    const double start_up = under_wine ? start_up_seconds() : 0;
    if (under_wine)
        std::printf(
            "Windows build under Wine; Wine's start-up (vorlaFlash.exe -h, median of %d): %.1f ms,\n"
            "taken off every wall time below.\n",
            START_UP_RUNS, start_up / MS);
    print_table_head(runs, under_wine);
    for (const Case& c : cases) print_case(c, start_up);
    print_adapter_cost(cases);
    print_load("at the end");
}

int parse_runs(int argc, char** argv) {
    if (argc == 1) return DEFAULT_RUNS;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) {
        const int runs = std::atoi(argv[2]);
        if (runs > 0) return runs;
    }
    throw std::invalid_argument("usage: flash_bench [--runs N]");
}

}  // namespace

}  // namespace vorla::bench

int main(int argc, char** argv) {
    try {
        vorla::bench::run_benchmark(vorla::bench::parse_runs(argc, argv));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "flash_bench: %s\n", error.what());
        return 1;
    }
}
