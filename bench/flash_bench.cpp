// How close vorlaFlash comes to the time the line and the protocol's fixed
// pauses allow. The real tool runs against the simulated device with line
// timing and a known programming time; each run's floor is computed from the
// device's frame log (see line_floor.hpp) and set against the wall time. It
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
#include <stdexcept>
#include <string>
#include <optional>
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
constexpr int SYNC_BYTES = 4;
constexpr int FRAME_BYTES = 6;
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
// A read-back also reads the bootloader's first page, to know it talks to one.
constexpr int READ_BACK_READS = APPLICATION_PAGES + 1;
constexpr int START_UP_RUNS = 9;

struct LineRate {
    int baud;
    double ratio_goal;  // wall / floor
};

constexpr LineRate RATES[] = {{19200, 1.03}, {115200, 1.10}};

enum class Target { simulated_device, virtual_chip };

// What the device's flash holds before the run.
enum class Held {
    blank,             // the bootloader alone
    chip_flash,        // an application and the bootloader, for a read-back
    the_image,         // the image as vorlaFlash leaves it
    one_page_changed,  // the same but for a byte of CHANGED_PAGE
};

struct Job {
    const char* name;
    const char* tool_option;  // before the file name; empty for none
    Held held;
    int pages_written;
    int pages_read;
    Target target;
    bool on_terminal = false;  // standard output a pseudo-terminal: the progress lines drawn
};

constexpr Job JOBS[] = {
    {"write+verify", "", Held::blank, WRITE_FRAMES, COMPARED_PAGES_CHANGED_EVERYWHERE + VERIFY_READS,
     Target::simulated_device},
    {"wr+verify tty", "", Held::blank, WRITE_FRAMES, COMPARED_PAGES_CHANGED_EVERYWHERE + VERIFY_READS,
     Target::simulated_device, true},
    {"same again", "", Held::the_image, 0, COMPARED_PAGES_ALL, Target::simulated_device},
    {"one page", "", Held::one_page_changed, ONE_PAGE_WRITE_FRAMES, COMPARED_PAGES_ALL + ONE_PAGE_VERIFY_READS,
     Target::simulated_device},
    {"read-back -rp", "-rp", Held::chip_flash, 0, READ_BACK_READS, Target::simulated_device},
    {"chip wr+verify", "", Held::blank, WRITE_FRAMES, COMPARED_PAGES_CHANGED_EVERYWHERE + VERIFY_READS,
     Target::virtual_chip},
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
};

struct Case {
    const Job& job;
    const LineRate& rate;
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

std::vector<std::uint8_t> bootloader_area() {
    std::vector<std::uint8_t> bootloader(IMAGE_SIZE - APP_END);
    for (std::size_t i = 0; i < bootloader.size(); ++i) bootloader[i] = static_cast<std::uint8_t>(i * 53 + 7);
    return bootloader;
}

// A chip's flash as a read-back meets it: the application behind the
// bootloader jump, and code in the bootloader's area (a stand-in pattern),
// which a read-back reads to know it talks to a bootloader.
std::string chip_flash_hex() {
    return testing::intel_hex({{0x0000, application_bytes(BOOT_JUMP)}, {APP_END, bootloader_area()}});
}

// The application as the tool leaves it on the chip (its reset jump moved
// into the slot), `changed` bytes at the addresses given flipped.
std::string flashed_hex(const std::vector<int>& changed) {
    FlashImage image;
    reset_image(image);
    const std::vector<std::uint8_t> bytes = application_bytes(APPLICATION_RESET_JUMP);
    std::copy(bytes.begin(), bytes.end(), image.begin());
    relocate_reset_vector(image);
    for (const int address : changed) image[address] ^= 0xFF;
    return testing::intel_hex(
        {{0x0000, std::vector<std::uint8_t>(image.begin(), image.begin() + APP_END)}, {APP_END, bootloader_area()}});
}

// The file the tool writes, and the flashes a device may hold.
struct ImageFiles {
    std::string application;
    std::string on_chip;
    std::string flashed;
    std::string one_page_changed;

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
};

std::string file_text(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

// Line timing on (no --instant), a known programming time.
std::vector<std::string> paced_device_options() { return {"--program-ms", std::to_string(PROGRAM_MS)}; }

std::vector<std::string> tool_command(const PortMapping& port, const Job& job, const LineRate& rate,
                                      const std::string& file) {
    std::vector<std::string> arguments{port.argument(), "-b" + std::to_string(rate.baud)};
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

// The chip logs no frames, but the firmware answers every frame of a clean run
// as the protocol says: the traffic follows from the pages alone.
LineTraffic protocol_traffic(const Job& job) {
    LineTraffic traffic;
    traffic.pages_written = job.pages_written;
    traffic.pages_read = job.pages_read;
    traffic.bytes_to_device = SYNC_BYTES + job.pages_written * (FRAME_BYTES + PAGE_SIZE) + job.pages_read * FRAME_BYTES;
    traffic.bytes_from_device = job.pages_written * 1 + job.pages_read * PAGE_SIZE;
    return traffic;
}

// The real firmware for the rate on the virtual chip; the tool must verify
// without an error, or the run measured nothing.
RunFigures run_on_chip(const Job& job, const LineRate& rate, const std::string& hex_path) {
    TempDir dir;
    VirtualChip chip(testing::bootloader_image(rate.baud));
    const PortMapping port = ToolUnderTest::instance().connect(chip);
    const ChildTimes times = run_tool(tool_command(port, job, rate, hex_path), job, dir.file("output"));
    return {times.wall_seconds, floor_seconds(protocol_traffic(job), rate.baud, CHIP_PROGRAM_MS),
            times.cpu_seconds / times.wall_seconds};
}

RunFigures run_once(const Job& job, const LineRate& rate, const ImageFiles& files) {
    const std::string& hex_path = files.application;
    if (job.target == Target::virtual_chip) return run_on_chip(job, rate, hex_path);
    TempDir dir;
    std::vector<std::string> device_options = paced_device_options();
    if (const std::string* held = files.held(job.held))
        device_options.insert(device_options.end(), {"--flash-in", *held});
    SimulatedDevice device(device_options);
    const PortMapping port = ToolUnderTest::instance().connect(device);

    const bool read_back = *job.tool_option != '\0';
    const std::string file = read_back ? dir.file("read.hex") : hex_path;
    const ChildTimes times = run_tool(tool_command(port, job, rate, file), job, dir.file("output"));

    const LineTraffic traffic = count_traffic(device.log());
    if (traffic.pages_written != job.pages_written || traffic.pages_read != job.pages_read)
        throw std::runtime_error(std::string(job.name) + " wrote " + std::to_string(traffic.pages_written) +
                                 " pages and read " + std::to_string(traffic.pages_read));
    return {times.wall_seconds, floor_seconds(traffic, rate.baud, PROGRAM_MS), times.cpu_seconds / times.wall_seconds};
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

void print_pacing_of(const char* target, const std::string& terminal, const LineRate& rate, double program_ms) {
    for (const PacingFigure& figure : measure_device_pacing(terminal, rate.baud, program_ms, PACING_REPETITIONS)) {
        const double ratio = figure.measured_seconds / figure.wire_seconds;
        std::printf("  %-9s %-32s %7d %12.2f %9.2f %7.3f%s\n", target, figure.exchange.c_str(), rate.baud,
                    figure.measured_seconds / MS, figure.wire_seconds / MS, ratio,
                    ratio < 1 ? "  FASTER THAN THE WIRE" : "");
    }
}

void print_pacing() {
    std::printf(
        "Device pacing (fastest of %d exchanges; a ratio below 1 would mean the device outruns\n"
        "the wire and the table below flatters the tool):\n",
        PACING_REPETITIONS);
    std::printf("  %-9s %-32s %7s %12s %9s %7s\n", "device", "exchange", "rate", "measured ms", "wire ms", "ratio");
    for (const LineRate& rate : RATES) {
        SimulatedDevice device(paced_device_options());
        print_pacing_of("simulated", device.terminal(), rate, PROGRAM_MS);
        VirtualChip chip(testing::bootloader_image(rate.baud));
        print_pacing_of("chip", chip.terminal(), rate, CHIP_PROGRAM_MS);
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

// The best run shows what the tool does when nothing else on the machine or
// its host gets in the way; a wide gap to the median means the figures are
// disturbed, not that the tool got slower. `start_up` is taken off every
// wall time before the ratios.
void print_case(const Case& c, double start_up) {
    const double wall = median_of(c.runs, &RunFigures::wall) - start_up;
    const double floor = median_of(c.runs, &RunFigures::floor);
    const double ratio = wall / floor;
    const double best_wall =
        std::min_element(c.runs.begin(), c.runs.end(), [](const RunFigures& a, const RunFigures& b) {
            return a.wall / a.floor < b.wall / b.floor;
        })->wall;
    const double best_ratio = (best_wall - start_up) / floor;
    const double share = median_of(c.runs, &RunFigures::cpu_share);
    std::printf("  %-14s %7d %10.1f %10.1f %7.3f %7.3f %-6s(<=%.2f) %6.2f%% %-6s(<=%.0f%%)\n", c.job.name, c.rate.baud,
                wall / MS, floor / MS, ratio, best_ratio, verdict(ratio <= c.rate.ratio_goal), c.rate.ratio_goal,
                share * 100, verdict(share <= CPU_SHARE_GOAL), CPU_SHARE_GOAL * 100);
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const Job& job : JOBS)
        for (const LineRate& rate : RATES) cases.push_back({job, rate, {}});
    return cases;
}

void run_benchmark(int runs) {
    TempDir dir;
    const ImageFiles files{dir.write("application.hex", application_hex()), dir.write("on_chip.hex", chip_flash_hex()),
                           dir.write("flashed.hex", flashed_hex({})),
                           dir.write("one_page_changed.hex", flashed_hex({CHANGED_PAGE + 5}))};
    print_load("at the start");
    print_pacing();
    std::fflush(stdout);

    // Round by round rather than case by case, so that a burst of other work
    // on the machine spreads over all cases instead of spoiling one.
    std::vector<Case> cases = all_cases();
    for (int i = 0; i < runs; ++i)
        for (Case& c : cases) c.runs.push_back(run_once(c.job, c.rate, files));

    const bool under_wine = ToolUnderTest::instance().under_wine();
    const double start_up = under_wine ? start_up_seconds() : 0;
    if (under_wine)
        std::printf(
            "Windows build under Wine; Wine's start-up (vorlaFlash.exe -h, median of %d): %.1f ms,\n"
            "taken off every wall time below.\n",
            START_UP_RUNS, start_up / MS);
    std::printf(
        "vorlaFlash%s, %d-page image (%d write frames), median of %d runs (best: the ratio of the fastest run);\n"
        "programming per page: simulated device %.0f ms, virtual chip %.1f ms (erase and write),\n"
        "where the chip's firmware also runs its own code between the bytes:\n",
        under_wine ? ".exe" : "", APPLICATION_PAGES, WRITE_FRAMES, runs, PROGRAM_MS, CHIP_PROGRAM_MS);
    std::printf(
        "  floor = line bytes x 10 bit times + (12 + 3 ms pauses + programming) per write frame\n"
        "          + 14 ms pause per read page\n");
    std::printf("  %-14s %7s %10s %10s %7s %7s %-14s %7s %s\n", "job", "rate", "wall ms", "floor ms", "ratio", "best",
                "goal", "CPU", "share, goal");
    for (const Case& c : cases) print_case(c, start_up);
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
