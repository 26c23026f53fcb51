// Nothing a run can meet may cost the user a backup or an application: a
// read-back that does not complete, a device that sends stray bytes, a file
// that is no HEX file, closed or vanishing standard streams, an interrupt.
// Each row is one command against the simulated device, with the device's
// behaviour or the signal sent mid-run, and what must hold afterwards: both
// console streams, the exit status, the device's flash, the backup file and
// what lies beside it, the device's log free of console text, and the port's
// line settings as they were before the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "support/expected_run.hpp"
#include "support/hex_text.hpp"
#include "support/scripted_board.hpp"
#include "support/simulated_device.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
using namespace std::chrono_literals;

constexpr const char* FAST = "-b115200";
constexpr const char* BACKUP = "backup.hex";
constexpr const char* PARTIAL = "backup.hex.partial";
constexpr int SIGNAL_EXIT_BASE = 128;
// The Windows build ends an interrupted run like any failed one.
constexpr int WINDOWS_INTERRUPT_STATUS = 1;
constexpr auto ROW_LIMIT = 60s;
constexpr auto LOG_POLL_INTERVAL = 2ms;
// What a board's application says when it runs instead of the bootloader:
// more than a page, so that every page read is answered in full.
constexpr const char* APPLICATION_TALK = "T=23.5C n=197\r\nT=23.6C n=198\r\nT=23.6C n=199\r\n";
// Long enough for the tool to be inside the write the line holds back, well
// inside the write's budget.
constexpr auto STALL_SETTLES = 300ms;
// A read-back's frames, counted from the first: the identifying read, then
// a frame per page.
constexpr int THIRD_PAGE_FRAME = IDENTIFYING_FRAMES + 3;
constexpr int FIFTH_PAGE_FRAME = IDENTIFYING_FRAMES + 5;

// The flash a read-back row starts from: every page different, and only
// bytes that any line passes unchanged (what every byte value does on the
// line is the end-to-end suite's concern); word 0 is the bootloader jump, as
// on every chip.
Flash patterned_flash() {
    Flash flash(FLASH_SIZE);
    for (int address = 0; address < FLASH_SIZE; ++address)
        flash[address] = static_cast<std::uint8_t>(0x20 + (address * 7 + address / PAGE) % 0x60);
    std::copy(std::begin(BOOT_JUMP), std::end(BOOT_JUMP), flash.begin());
    return flash;
}

// What a read-back up to `end` gets from a device that answers every page
// read with `text`: its first page's worth, page after page.
Flash pages_of_text(const std::string& text, int end) {
    Flash flash(FLASH_SIZE, ERASED);
    for (int page = 0; page < end; page += PAGE) std::copy_n(text.begin(), PAGE, flash.begin() + page);
    return flash;
}

// A read-back of `device` as the file must hold it: the application area,
// with the pages that did not answer left erased.
Flash read_back_of(const Flash& device, const std::vector<int>& unanswered_pages = {}) {
    Flash file(FLASH_SIZE, ERASED);
    for (int page = 0; page < APPLICATION_END; page += PAGE)
        if (std::find(unanswered_pages.begin(), unanswered_pages.end(), page) == unanswered_pages.end())
            std::copy(device.begin() + page, device.begin() + page + PAGE, file.begin() + page);
    return file;
}

// The read-back's progress lines up to and including `last_page`, with the
// time-out line after each page in `unanswered_pages`.
std::string read_progress(int last_page, const std::vector<int>& unanswered_pages = {}) {
    std::string out;
    for (int page = 0; page <= last_page; page += PAGE) {
        out += format("%04x\r", page);
        if (std::find(unanswered_pages.begin(), unanswered_pages.end(), page) != unanswered_pages.end())
            out += "rs232c TIMEOUT!\n";
    }
    return out;
}

std::string partial_note(const std::string& backup, const std::string& state = "was left as it was") {
    return backup + " " + state + "; what was read is in " + backup + ".partial\n";
}

// ---- the port's line settings ------------------------------------------------

// Every setting of the terminal, as one comparable text.
std::string line_settings(const std::string& terminal) {
    const int fd = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings{};
    const bool read = fd >= 0 && ::tcgetattr(fd, &settings) == 0;
    if (fd >= 0) ::close(fd);
    if (!read) return "(unreadable)";
    std::string text = format("iflag %x oflag %x cflag %x lflag %x speed %x/%x cc", settings.c_iflag, settings.c_oflag,
                              settings.c_cflag, settings.c_lflag, cfgetispeed(&settings), cfgetospeed(&settings));
    for (const cc_t c : settings.c_cc) text += format(" %02x", c);
    return text;
}

// ---- the rows ------------------------------------------------------------------

// A signal sent once the device has taken `after_frames` frames and `delay`
// has passed, or once the tool waits for the other end of a FIFO it opens.
struct SignalMidRun {
    int number;
    int after_frames;
    std::chrono::milliseconds delay = std::chrono::milliseconds(0);
    bool when_opening_a_fifo = false;
};

// Whether the process sleeps in the kernel's wait for the other end of a
// FIFO it opens (the function's name differs between kernel versions).
bool waits_for_fifo_partner(pid_t process) {
    std::ifstream wchan("/proc/" + std::to_string(process) + "/wchan");
    std::string text;
    std::getline(wchan, text);
    return text == "wait_for_partner" || text == "fifo_open";
}

// PORT_LOST in an expected text stands for the tool's lost-port line, which
// names the port of the row's own device.
constexpr const char* PORT_LOST = "<port lost>";

struct Expectation {
    std::string out;
    std::string err;
    int status;
    Flash flash;                   // the device's flash at the end
    std::optional<Flash> backup;   // what BACKUP holds read back; none: as it was before the run
    std::optional<Flash> partial;  // what PARTIAL holds read back; none: no such file
    // False for a run refused on its input: the port is never opened, and
    // the device gets nothing, not even the sync bytes.
    bool port_opened = true;
};

struct Row {
    std::string name;
    std::vector<std::string> device_options;
    std::vector<std::string> arguments;
    Expectation expected;
    bool old_backup = false;  // a backup from an earlier run lies there
    Streams streams = Streams::captured;
    std::optional<SignalMidRun> signal = std::nullopt;
    bool on_windows = true;  // also a case for the Windows build under Wine
    // The largest file the tool may write: a disk that takes no more.
    std::optional<rlim_t> file_size_limit = std::nullopt;
    bool size_limit_signals = false;  // SIGXFSZ at its default, as `ulimit -f` leaves it
    // Set-up just before the run (after the old backup is written), and
    // checks and clean-up just after it, before the folder is looked at.
    std::function<void()> before_run = [] {};
    std::function<void()> after_run = [] {};
};

int count_lines_starting(const std::string& text, const std::string& start) {
    int count = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        if (text.compare(at, start.size(), start) == 0) ++count;
        if (text.find('\n', at) == std::string::npos) break;
    }
    return count;
}

std::set<std::string> files_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

class SafetyTable : public ::testing::Test {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir inputs;
    TempDir outputs;  // the backup's folder: nothing may be left there but what a row names
    const std::string backup = outputs.file(BACKUP);
    const std::string partial = outputs.file(PARTIAL);
    const std::string old_backup_text = intel_hex({{0x0100, {0x0C, 0x94, 0x34, 0x00}}});
    // A disk that takes a little more than the old backup, not a new one.
    const rlim_t full_disk = old_backup_text.size() + PAGE;
    const Flash before = default_device_flash();
    const Flash patterned = patterned_flash();
    const std::string patterned_device = inputs.file("patterned.bin");

    const std::string app = inputs.write("app.hex", intel_hex(THREE_PAGE_APPLICATION));
    const Flash app_image = host_image(THREE_PAGE_APPLICATION);

    void SetUp() override { write_flash_file(patterned_device, patterned); }

    int interrupted_status(int signal) const {
        return tool.under_wine() ? WINDOWS_INTERRUPT_STATUS : SIGNAL_EXIT_BASE + signal;
    }

    // Sends the row's signal once the device has logged that many frames.
    ProcessOptions options_for(const Row& row, const SimulatedDevice& device) const {
        ProcessOptions options{ROW_LIMIT, row.streams, {}};
        options.file_size_limit = row.file_size_limit;
        options.size_limit_signals = row.size_limit_signals;
        if (!row.signal) return options;
        const SignalMidRun signal = *row.signal;
        options.while_running = [&device, signal](pid_t child, const std::atomic<bool>& running) {
            while (running && count_lines_starting(device.log_text(), "frame ") < signal.after_frames)
                std::this_thread::sleep_for(LOG_POLL_INTERVAL);
            while (running && signal.when_opening_a_fifo && !waits_for_fifo_partner(child))
                std::this_thread::sleep_for(LOG_POLL_INTERVAL);
            std::this_thread::sleep_for(signal.delay);
            if (running) ::kill(child, signal.number);
        };
        return options;
    }

    void run_row(const Row& row) {
        SCOPED_TRACE(row.name);
        if (tool.under_wine() && !row.on_windows) return;
        if (row.old_backup) outputs.write(BACKUP, old_backup_text);
        SimulatedDevice device(row.device_options);
        const std::string settings_before = line_settings(device.terminal());
        const PortMapping port = tool.connect(device);
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.begin(), port.argument());
        row.before_run();
        const ProcessResult result = tool.run(arguments, options_for(row, device));
        row.after_run();
        RecordProperty(row.name, format("%.2f s", result.seconds));
        check_run(row, {result.out, result.err, result.status}, port.argument());
        // The line settings are the POSIX build's to put back; a device that
        // hangs up has no line left to look at, even before its process ends.
        const bool hangs_up = std::find(row.device_options.begin(), row.device_options.end(), "--hangup-after") !=
                              row.device_options.end();
        if (!tool.under_wine() && !hangs_up) {
            EXPECT_EQ(line_settings(device.terminal()), settings_before) << "the port's line settings";
        }
        // Stopped first: the log is whole only once the device has ended.
        const Flash flash = device.stop();
        check_device(row, flash, device.log_text());
        check_files(row);
    }

    // The same row over the scripted board (support/scripted_board.hpp), in
    // this process, for the rows whose point is the tool's own handling of
    // what the board does and of the files, not the line: everything is
    // checked as over the line but the line's settings, which the board has
    // none of.
    void run_row_in_process(const Row& row) {
        SCOPED_TRACE(row.name + " (in process)");
        if (row.old_backup) outputs.write(BACKUP, old_backup_text);
        ScriptedBoard board(row.device_options);
        std::vector<std::string> arguments = row.arguments;
        const std::string port_argument = std::string("-c") + SCRIPTED_PORT;
        arguments.insert(arguments.begin(), port_argument);
        row.before_run();
        const InProcessResult result = run_in_process(board, arguments);
        row.after_run();
        check_run(row, {result.out, result.err, result.status}, port_argument);
        check_device(row, board.flash(), board.log_text());
        check_files(row);
    }

    // A row whose point is the read-back's file handling: natively the
    // tool's own code, run in process in milliseconds (the line's settings
    // after a read-back are the other rows' to check); the Windows build's
    // under Wine, and a row with a limit on the file size, which would stop
    // the test's own process, over the line.
    void run_file_row(const Row& row) {
        if (tool.under_wine() || row.file_size_limit) {
            run_row(row);
        } else {
            run_row_in_process(row);
        }
    }

    struct Outcome {
        std::string out;
        std::string err;
        int status;
    };

    void check_run(const Row& row, const Outcome& outcome, const std::string& port_argument) {
        EXPECT_EQ(outcome.out, row.expected.out);
        EXPECT_EQ(outcome.err, with_port_lost(row.expected.err, port_argument));
        EXPECT_EQ(outcome.status, row.expected.status);
    }

    void check_device(const Row& row, const Flash& flash, const std::string& log) {
        EXPECT_EQ(flash, row.expected.flash);
        if (!row.expected.port_opened) {
            EXPECT_EQ(log, "") << "refused on its input, yet the port was used";
        } else {
            EXPECT_TRUE(log.starts_with(SYNC_LINES)) << log;
            EXPECT_EQ(count_lines_starting(log, "noise "), count_lines_starting(SYNC_LINES, "noise "))
                << "the device got bytes outside frames:\n"
                << log;
        }
    }

    static std::string with_port_lost(std::string text, const std::string& port_argument) {
        const std::size_t at = text.find(PORT_LOST);
        if (at == std::string::npos) return text;
        return text.replace(at, std::string(PORT_LOST).size(), lost_port_message(port_argument));
    }

    void check_files(const Row& row) {
        std::set<std::string> expected_files;
        if (row.old_backup || row.expected.backup) expected_files.insert(BACKUP);
        if (row.expected.partial) expected_files.insert(PARTIAL);
        EXPECT_EQ(files_in(outputs.path()), expected_files) << "the backup's folder";
        if (row.expected.backup) {
            EXPECT_EQ(flash_of_hex_file(backup), *row.expected.backup) << BACKUP;
        } else if (row.old_backup) {
            EXPECT_EQ(read_file(backup), old_backup_text) << "the old backup, byte for byte";
        }
        // An erased read is the first and the last line alone, which the
        // HEX reader refuses as holding no data.
        if (row.expected.partial && *row.expected.partial == Flash(FLASH_SIZE, ERASED)) {
            EXPECT_EQ(read_file(partial), ":020000040000FA\n:00000001FF\n") << PARTIAL;
        } else if (row.expected.partial) {
            EXPECT_EQ(flash_of_hex_file(partial), *row.expected.partial) << PARTIAL;
        }
        for (const std::string& name : files_in(outputs.path())) std::filesystem::remove(outputs.file(name));
    }
};

// ---- 1 and 2: a read-back replaces the backup only when it is complete and exact

TEST_F(SafetyTable, ReadBack) {
    const int third_page = 2 * PAGE;
    const int sixth_page = 5 * PAGE;
    const int last_page = APPLICATION_END - PAGE;
    const std::string reading = "Reading...\n";
    const std::string third_unread = "Read Error. pages not read=1\n" + partial_note(backup);
    Flash five_pages(FLASH_SIZE, ERASED);
    std::copy(patterned.begin(), patterned.begin() + sixth_page, five_pages.begin());
    const std::string talk = APPLICATION_TALK;
    const std::string not_the_flash =
        "Read Error. the answers were not the chip's flash (word 0 = " + format("%04x", talk[0] | talk[1] << 8) +
        ", not the bootloader jump): the board may not be in its bootloader\n";
    // An application that answers every byte with 0xFF reads as an erased
    // chip, but no chip answering through its bootloader reads erased where
    // the bootloader is: that page is read too, even without -B.
    const std::string erased_talk(PAGE, '\xFF');
    const std::string not_the_flash_erased =
        "Read Error. the answers were not the chip's flash (word 0 = ffff, not the bootloader jump): the board may "
        "not be in its bootloader\n";
    const Flash erased_flash(FLASH_SIZE, ERASED);
    Row rows[] = {
        {"complete_read_back_replaces_the_backup",
         {"--flash-in", patterned_device},
         {FAST, "-rp", backup},
         {read_progress(last_page), reading, 0, patterned, read_back_of(patterned), std::nullopt}},
        {"complete_read_back_without_old_backup",
         {"--flash-in", patterned_device},
         {FAST, "-rp", backup},
         {read_progress(last_page), reading, 0, patterned, read_back_of(patterned), std::nullopt}},
        // Every reply followed by stray bytes, which must not shift the next reply.
        {"read_back_over_a_noisy_device_exact",
         {"--flash-in", patterned_device, "--garbage"},
         {FAST, "-rp", backup},
         {read_progress(last_page), reading, 0, patterned, read_back_of(patterned), std::nullopt}},
        {"unanswered_page_keeps_the_old_backup",
         {"--flash-in", patterned_device, "--mute-frames", std::to_string(THIRD_PAGE_FRAME)},
         {FAST, "-rp", backup},
         {read_progress(last_page, {third_page}) + third_unread, reading, 1, patterned, std::nullopt,
          read_back_of(patterned, {third_page})}},
        {"unanswered_page_and_no_old_backup",
         {"--flash-in", patterned_device, "--mute-frames", std::to_string(THIRD_PAGE_FRAME)},
         {FAST, "-rp", backup},
         {read_progress(last_page, {third_page}) + "Read Error. pages not read=1\n" +
              partial_note(backup, "was not written"),
          reading, 1, patterned, std::nullopt, read_back_of(patterned, {third_page})}},
        // The port lost after five pages: what was read is kept beside the backup.
        {"port_lost_keeps_the_old_backup",
         {"--flash-in", patterned_device, "--hangup-after", std::to_string(FIFTH_PAGE_FRAME)},
         {FAST, "-rp", backup},
         {read_progress(sixth_page), reading + PORT_LOST + partial_note(backup), 1, patterned, std::nullopt,
          five_pages}},
        // The board's application runs and talks: every page is answered in
        // full, but with its text, which is no chip's flash.
        {"talking_application_keeps_the_old_backup",
         {"--application-text", talk},
         {FAST, "-B", "-rp", backup},
         {read_progress(FLASH_SIZE - PAGE) + not_the_flash + partial_note(backup), reading, 1, before, std::nullopt,
          pages_of_text(talk, FLASH_SIZE)}},
        {"application_sending_0xff_keeps_the_old_backup",
         {"--application-text", erased_talk},
         {FAST, "-rp", backup},
         {read_progress(last_page) + not_the_flash_erased + partial_note(backup), reading, 1, before, std::nullopt,
          erased_flash}},
        {"application_sending_0xff_whole_flash",
         {"--application-text", erased_talk},
         {FAST, "-B", "-rp", backup},
         {read_progress(FLASH_SIZE - PAGE) + not_the_flash_erased + partial_note(backup), reading, 1, before,
          std::nullopt, erased_flash}},
        // The disk takes not even the first page: what that page showed is
        // still said.
        {"talking_application_on_a_full_disk",
         {"--application-text", talk},
         {FAST, "-rp", backup},
         {read_progress(0) + not_the_flash + "Fatal: can't write file:" + backup + "\n", reading, 1, before,
          std::nullopt, std::nullopt}},
    };
    for (const int with_old_backup : {0, 2, 3, 5, 6, 7, 8, 9}) rows[with_old_backup].old_backup = true;
    rows[9].file_size_limit = full_disk;
    rows[9].on_windows = false;  // a limit on the size of files is the POSIX build's
    // Under Wine on a loaded machine the hang-up can overtake the fifth reply,
    // so the loss shows a page early: a native row only, as in the fault table.
    rows[5].on_windows = false;
    for (const Row& row : rows) run_file_row(row);
}

// A device under the name has no file behind it to keep; it is written as
// it is, never replaced by a file.
TEST_F(SafetyTable, ReadBackIntoADevice) {
    const std::string null_device = tool.under_wine() ? "NUL" : "/dev/null";
    run_row({"read_back_into_the_null_device",
             {"--flash-in", patterned_device},
             {FAST, "-rp", null_device},
             {read_progress(APPLICATION_END - PAGE), "Reading...\n", 0, patterned, std::nullopt, std::nullopt}});
    if (!tool.under_wine()) {
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    }
}

// ---- links under the backup's name: the file they lead to is what a complete
// read replaces, and what an incomplete one keeps

// Makes `folder` refuse new files while its files stay writable: by its
// permissions, or for root, whom those do not stop, by the immutable flag
// (ext4 and the like). False when neither holds.
bool forbid_new_files(const std::string& folder) {
    const auto refuses = [&] {
        const std::string probe = folder + "/probe";
        const bool created = std::ofstream(probe).good();
        std::filesystem::remove(probe);
        return !created;
    };
    ::chmod(folder.c_str(), 0555);
    if (refuses()) return true;
    run_process({"chattr", "+i", folder});
    return refuses();
}

void allow_new_files(const std::string& folder) {
    run_process({"chattr", "-i", folder});
    ::chmod(folder.c_str(), 0755);
}

TEST_F(SafetyTable, ReadBackThroughLinks) {
    if (tool.under_wine()) GTEST_SKIP() << "links are the POSIX file system's matter";
    TempDir targets;  // where the links lead: nothing may be left there but the file itself
    const std::string real = targets.file("real.hex");
    const std::string fresh = targets.file("fresh.hex");
    const int third_page = 2 * PAGE;
    const int last_page = APPLICATION_END - PAGE;
    const std::string reading = "Reading...\n";
    const std::string third_unread = "Read Error. pages not read=1\n" + partial_note(backup);
    const Expectation complete{read_progress(last_page), reading, 0, patterned, read_back_of(patterned), std::nullopt};
    const Expectation incomplete{read_progress(last_page, {third_page}) + third_unread,
                                 reading,
                                 1,
                                 patterned,
                                 std::nullopt,
                                 read_back_of(patterned, {third_page})};
    const std::vector<std::string> answering{"--flash-in", patterned_device};
    const std::vector<std::string> third_unanswered{"--flash-in", patterned_device, "--mute-frames",
                                                    std::to_string(THIRD_PAGE_FRAME)};
    const std::vector<std::string> read_back{FAST, "-rp", backup};

    // What the link and the file behind it hold afterwards.
    const auto still_a_link_to = [&](const std::string& target, const std::optional<Flash>& holds) {
        return [this, target, holds, &targets] {
            EXPECT_TRUE(std::filesystem::is_symlink(backup)) << "the link is still a link";
            std::error_code not_a_link;
            EXPECT_EQ(std::filesystem::read_symlink(backup, not_a_link), target);
            if (holds) EXPECT_EQ(flash_of_hex_file(target), *holds) << target;
            if (!holds) EXPECT_EQ(read_file(target), old_backup_text) << target << ", byte for byte";
            EXPECT_EQ(files_in(targets.path()), std::set<std::string>{std::filesystem::path(target).filename()});
        };
    };
    const auto still_one_file = [&](const std::optional<Flash>& holds) {
        return [this, holds, real] {
            EXPECT_TRUE(std::filesystem::equivalent(backup, real)) << "both names lead to one file";
            if (holds) EXPECT_EQ(flash_of_hex_file(real), *holds);
            if (!holds) EXPECT_EQ(read_file(real), old_backup_text) << "the old backup, byte for byte";
        };
    };

    // On a full disk a file of its own shows it at the first page that does
    // not fit, the file in place only at the end.
    const auto disk_full = [&](int last_page_read) {
        return Expectation{read_progress(last_page_read) + "Fatal: can't write file:" + backup + "\n",
                           reading,
                           1,
                           patterned,
                           std::nullopt,
                           std::nullopt};
    };
    const std::string loop = targets.file("loop.hex");
    const Expectation loop_refused{
        "Fatal: can't create file:" + backup + "\n", reading, 1, patterned, std::nullopt, std::nullopt};

    Row rows[] = {
        {"symbolic_link_target_replaced", answering, read_back, complete},
        {"symbolic_link_target_kept_when_incomplete", third_unanswered, read_back, incomplete},
        {"symbolic_link_to_no_file_yet", answering, read_back, complete},
        {"hard_link_written_in_place", answering, read_back, complete},
        {"hard_link_kept_when_incomplete", third_unanswered, read_back, incomplete},
        {"hard_link_kept_whole_on_a_full_disk", answering, read_back, disk_full(last_page)},
        {"symbolic_link_target_kept_whole_on_a_full_disk", answering, read_back, disk_full(0)},
        // Nothing under the name can be written, and nothing is put there.
        {"symbolic_link_loop_refused", answering, read_back, loop_refused},
        // `ulimit -f` as a shell leaves it: the write past the limit raises
        // SIGXFSZ, which must not end the tool half-way through the file.
        {"hard_link_kept_whole_under_a_signalling_size_limit", answering, read_back, disk_full(last_page)},
    };
    for (const int with_old_backup : {0, 1, 3, 4, 5, 6, 8}) rows[with_old_backup].old_backup = true;
    for (const int on_a_full_disk : {5, 6, 8}) rows[on_a_full_disk].file_size_limit = full_disk;
    rows[8].size_limit_signals = true;
    for (Row& row : rows) {
        // The link comes first: the old backup is written through it.
        std::filesystem::remove(real);
        std::filesystem::remove(fresh);
        std::filesystem::remove(loop);
        if (row.name == "symbolic_link_loop_refused") {
            std::filesystem::create_symlink(loop, backup);
            std::filesystem::create_symlink(backup, loop);
            row.after_run = [&] {
                std::error_code not_a_link;
                EXPECT_EQ(std::filesystem::read_symlink(backup, not_a_link), loop) << "still a link";
                EXPECT_EQ(std::filesystem::read_symlink(loop, not_a_link), backup) << "still a link";
                EXPECT_EQ(files_in(targets.path()), std::set<std::string>{"loop.hex"});
                std::filesystem::remove(backup);
            };
        } else if (row.name.starts_with("symbolic_link_target")) {
            std::ofstream(real).flush();
            std::filesystem::create_symlink(real, backup);
            row.after_run = still_a_link_to(real, row.expected.backup);
        } else if (row.name == "symbolic_link_to_no_file_yet") {
            std::filesystem::create_symlink(fresh, backup);
            row.after_run = still_a_link_to(fresh, row.expected.backup);
        } else {
            std::ofstream(real).flush();
            std::filesystem::create_hard_link(real, backup);
            row.after_run = still_one_file(row.expected.backup);
        }
        run_file_row(row);
    }
}

// Line noise, one stray byte after every reply at every delay up to 30 ms:
// in process now (scripted_board_test.cpp,
// InProcess.ReadBackOverAStrayByteAfterEveryReply), on the board's clock,
// where each delay is met exactly rather than by chance.

// A folder that takes no new file: the existing backup is written in place,
// and only once every page has answered.
TEST_F(SafetyTable, ReadBackInAFolderThatTakesNoNewFile) {
    if (tool.under_wine()) GTEST_SKIP() << "folder permissions are the POSIX file system's matter";
    const int third_page = 2 * PAGE;
    Row rows[] = {
        {"written_in_place",
         {"--flash-in", patterned_device},
         {FAST, "-rp", backup},
         {read_progress(APPLICATION_END - PAGE), "Reading...\n", 0, patterned, read_back_of(patterned), std::nullopt}},
        // Nothing can be kept beside it either; the old backup stays whole.
        {"kept_when_incomplete",
         {"--flash-in", patterned_device, "--mute-frames", std::to_string(THIRD_PAGE_FRAME)},
         {FAST, "-rp", backup},
         {read_progress(APPLICATION_END - PAGE, {third_page}) + "Read Error. pages not read=1\n" +
              "Fatal: can't write file:" + partial + "\n",
          "Reading...\n", 1, patterned, std::nullopt, std::nullopt}},
    };
    for (Row& row : rows) {
        row.old_backup = true;
        row.before_run = [this] {
            if (!forbid_new_files(outputs.path())) GTEST_FAIL() << "no way to make a folder refuse new files here";
        };
        row.after_run = [this] { allow_new_files(outputs.path()); };
        run_row(row);
    }
}

// A name as long as a name may be still gets its temporary file beside it;
// one character more, and it is refused before a page is read.
TEST_F(SafetyTable, ReadBackUnderTheLongestName) {
    if (tool.under_wine()) GTEST_SKIP() << "the POSIX name limit";
    const std::string longest = outputs.file(std::string(251, 'b') + ".hex");
    const std::string too_long = outputs.file(std::string(252, 'b') + ".hex");
    Row rows[] = {
        {"name_of_255_characters",
         {"--flash-in", patterned_device},
         {FAST, "-rp", longest},
         {read_progress(APPLICATION_END - PAGE), "Reading...\n", 0, patterned, std::nullopt, std::nullopt}},
        {"name_of_256_characters_refused",
         {"--flash-in", patterned_device},
         {FAST, "-rp", too_long},
         {"Fatal: can't create file:" + too_long + "\n", "Reading...\n", 1, patterned, std::nullopt, std::nullopt}},
    };
    rows[0].after_run = [&] {
        EXPECT_EQ(flash_of_hex_file(longest), read_back_of(patterned));
        std::filesystem::remove(longest);
    };
    for (const Row& row : rows) run_row(row);
}

// The tool's own standard output under the name, directly or through a link:
// it gets the HEX text and nothing else, the progress goes to standard error.
TEST_F(SafetyTable, ReadBackIntoItsOwnStandardOutput) {
    if (tool.under_wine()) GTEST_SKIP() << "/dev/stdout is the POSIX build's";
    const std::string link_to_output = inputs.file("out.hex");
    std::filesystem::create_symlink("/proc/self/fd/1", link_to_output);
    for (const std::string& name : {std::string("/dev/stdout"), link_to_output}) {
        SCOPED_TRACE(name);
        SimulatedDevice device({"--flash-in", patterned_device});
        const PortMapping port = tool.connect(device);
        const ProcessResult result = tool.run({port.argument(), FAST, "-rp", name});
        EXPECT_EQ(result.err, "Reading...\n" + read_progress(APPLICATION_END - PAGE));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(flash_of_hex_file(inputs.write("captured.hex", result.out)), read_back_of(patterned));
        EXPECT_TRUE(result.out.starts_with(":")) << result.out;
        EXPECT_TRUE(std::filesystem::is_symlink(link_to_output));
        device.stop();
    }
}

// A name for the tool's standard output when the caller has put something
// there already: the HEX text goes after it, through the descriptor, as
// `>> log` or `{ echo header; vorlaFlash -rp /dev/stdout; } > f` ask.
TEST_F(SafetyTable, ReadBackThroughTheDescriptorItWasGiven) {
    if (tool.under_wine()) GTEST_SKIP() << "/dev/stdout is the POSIX build's";
    const std::string link_to_output = inputs.file("out.hex");
    std::filesystem::create_symlink("/dev/stdout", link_to_output);
    const std::string header = "earlier content\n";
    struct Case {
        const char* name;
        int open_flags;
        std::string path;
    };
    const Case cases[] = {
        {"appended_to_a_log", O_APPEND, "/dev/stdout"},
        {"after_a_header", 0, "/dev/stdout"},
        {"by_descriptor_number", O_APPEND, "/dev/fd/1"},
        {"through_a_link", 0, link_to_output},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string captured = outputs.file("captured");
        const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | c.open_flags, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
        SimulatedDevice device({"--flash-in", patterned_device});
        const PortMapping port = tool.connect(device);
        ProcessOptions options;
        options.limit = ROW_LIMIT;
        options.streams = Streams::output_to_descriptor;
        options.output_descriptor = fd;
        const ProcessResult result = tool.run({port.argument(), FAST, "-rp", c.path}, options);
        ::close(fd);
        EXPECT_EQ(result.err, "Reading...\n" + read_progress(APPLICATION_END - PAGE));
        EXPECT_EQ(result.status, 0);
        const std::string text = read_file(captured);
        EXPECT_TRUE(text.starts_with(header)) << text;
        EXPECT_EQ(flash_of_hex_file(inputs.write("hex.hex", text.substr(std::min(header.size(), text.size())))),
                  read_back_of(patterned));
        EXPECT_TRUE(std::filesystem::is_symlink(link_to_output));
        device.stop();
        std::filesystem::remove(captured);
    }
}

// ---- 3: a file that is no HEX file is refused before anything is written

TEST_F(SafetyTable, InputThatIsNoHexFile) {
    std::mt19937 generator(2009);
    std::string binary(4096, '\0');
    for (char& c : binary) c = static_cast<char>(generator() & 0xFF);
    std::replace(binary.begin(), binary.end(), ':', '.');
    const std::string random = inputs.write("firmware.bin", binary);
    const std::string empty = inputs.write("empty.hex", "");
    const std::string end_only = inputs.write("end-only.hex", ":00000001FF\n");
    const Row rows[] = {
        {"raw_binary_refused",
         {},
         {FAST, random},
         {"Fatal: not an Intel HEX file:" + random + "\n", "", 1, before, std::nullopt, std::nullopt, false}},
        {"empty_file_refused",
         {},
         {FAST, empty},
         {"Fatal: not an Intel HEX file:" + empty + "\n", "", 1, before, std::nullopt, std::nullopt, false}},
        // A real HEX file without data would rewrite page 0 of the
        // application with nothing but the bootloader jump.
        {"end_record_only_refused",
         {},
         {FAST, end_only},
         {"Fatal: HEX file holds no data for this flash:" + end_only + "\n", "", 1, before, std::nullopt, std::nullopt,
          false}},
    };
    for (const Row& row : rows) run_row(row);
}

// ---- 3b: what a file addresses is what the chip holds, erased values included

TEST_F(SafetyTable, FileOverAnotherApplication) {
    // A small application: three pages and the moved jump's page.
    Bytes small_application(0x48);
    for (std::size_t i = 0; i < small_application.size(); ++i) small_application[i] = static_cast<std::uint8_t>(i + 1);
    std::copy(std::begin(APP_JUMP), std::end(APP_JUMP), small_application.begin());
    const Flash small_image = host_image({{0x0000, small_application}});
    const Flash small_chip = programmed(before, small_image);
    const std::vector<int> small_pages = used_pages(small_image);

    // Its backup, read back from a chip that holds it.
    const std::string small_chip_device = inputs.file("small.bin");
    write_flash_file(small_chip_device, small_chip);
    const std::string small_backup = inputs.file("small-backup.hex");
    {
        SimulatedDevice device({"--flash-in", small_chip_device});
        const PortMapping port = tool.connect(device);
        ASSERT_EQ(tool.run({port.argument(), FAST, "-rp", small_backup}).status, 0);
    }
    // The same application padded with 0xFF over the whole application area,
    // as for a checksum over the area.
    Bytes padded(APPLICATION_END, ERASED);
    std::copy(small_application.begin(), small_application.end(), padded.begin());
    const std::string padded_file = inputs.write("padded.hex", intel_hex({{0x0000, padded}}));
    Flash padded_chip = patterned;
    std::copy_n(small_image.begin(), APPLICATION_END, padded_chip.begin());
    std::vector<int> every_page;
    for (int page = 0; page < APPLICATION_END; page += PAGE) every_page.push_back(page);

    const Row rows[] = {
        // The backup mentions only the pages that held data; the chip's
        // other pages stay as they are.
        {"backup_restored_over_another_application",
         {"--flash-in", patterned_device},
         {FAST, small_backup},
         {write_and_verify_output(small_pages), "", 0, programmed(patterned, small_image), std::nullopt, std::nullopt}},
        // Every page the file addresses is written and verified, 0xFF or not.
        {"padded_file_rewrites_every_page",
         {"--flash-in", patterned_device},
         {FAST, padded_file},
         {write_and_verify_output(every_page), "", 0, padded_chip, std::nullopt, std::nullopt}},
    };
    for (const Row& row : rows) run_row(row);
}

// ---- 4 and 5: standard streams closed or gone never touch the flash

TEST_F(SafetyTable, StandardStreams) {
    const Flash written = programmed(before, app_image);
    Row closed{"all_three_closed", {}, {FAST, app}, {"", "", 0, written, std::nullopt, std::nullopt}};
    closed.streams = Streams::closed;
    closed.on_windows = false;  // descriptors are the POSIX build's matter
    Row gone{"output_pipe_reader_gone", {}, {FAST, app}, {"", "", 0, written, std::nullopt, std::nullopt}};
    gone.streams = Streams::output_to_gone_pipe;
    for (const Row& row : {closed, gone}) run_row(row);
}

// ---- 6 and 7: an interrupt stops at a safe point, names what it stopped and
// leaves the port as it was; so does every other end of a run

TEST_F(SafetyTable, Interrupts) {
    const std::vector<int> frames = write_order(used_pages(app_image));
    const int frame_count = static_cast<int>(frames.size());
    // The pages compared before the first write frame.
    // The frames before the first write: the identifying read, the pages
    // compared.
    const int reads = IDENTIFYING_FRAMES + static_cast<int>(read_first(used_pages(app_image)).size());
    const Flash written = programmed(before, app_image);
    // The first frame leaves the moved jump's page with the jump erased; the
    // second is page 0x0020 with the guard jump.
    const Flash first_two_frames = with_page_written(with_page_written(before, with_slot_erased(app_image), frames[0]),
                                                     with_guard(app_image), frames[1]);
    const std::string writes = write_pass_output(frames, same_reply(frames, ACK_OK));
    const int third_page = 2 * PAGE;
    const Flash first_frame_written = with_page_written(before, with_slot_erased(app_image), frames[0]);
    const std::string hex_fifo = inputs.file("app-fifo.hex");
    const std::string backup_fifo = inputs.file("backup-fifo.hex");
    for (const std::string& fifo : {hex_fifo, backup_fifo}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    Row rows[] = {
        // The second frame is taken but not answered: the device has it, the
        // verify never ran.
        {"interrupt_while_writing",
         {"--mute-frames", std::to_string(reads + 2)},
         {FAST, app},
         {write_pass_output({frames[0]}, {ACK_OK}),
          format("Interrupted while writing page %04x: the application on the chip is incomplete.\n", frames[1]),
          interrupted_status(SIGINT), first_two_frames, std::nullopt, std::nullopt}},
        {"terminated_while_verifying",
         {"--mute-frames", std::to_string(reads + frame_count + 1)},
         {FAST, app},
         {writes + "\n", "Interrupted while verifying page 0000: the application on the chip was not fully verified.\n",
          interrupted_status(SIGTERM), with_slot_erased(written), std::nullopt, std::nullopt}},
        {"hung_up_while_reading_back",
         {"--flash-in", patterned_device, "--mute-frames", std::to_string(THIRD_PAGE_FRAME)},
         {FAST, "-rp", backup},
         {read_progress(third_page),
          format("Reading...\nInterrupted while reading page %04x: ", third_page) + backup + " was left as it was.\n",
          interrupted_status(SIGHUP), patterned, std::nullopt, std::nullopt}},
        {"interrupt_while_starting",
         {"--mute-frames", "1"},
         {"-r"},
         {"", "Interrupted while starting the application: it was told to start but did not answer.\n",
          interrupted_status(SIGINT), before, std::nullopt, std::nullopt}},
        {"interrupt_while_reading_back_into_no_file",
         {"--flash-in", patterned_device, "--mute-frames", std::to_string(THIRD_PAGE_FRAME)},
         {FAST, "-rp", backup},
         {read_progress(third_page),
          format("Reading...\nInterrupted while reading page %04x: ", third_page) + backup + " was not written.\n",
          interrupted_status(SIGINT), patterned, std::nullopt, std::nullopt}},
        // The line holds the second frame back for good: the write
        // waits out its budget, and then it is the interrupt that is told.
        {"interrupt_while_a_write_is_stalled",
         {"--stall-after", std::to_string(reads + 1)},
         {FAST, app},
         {write_pass_output({frames[0]}, {ACK_OK}),
          format("Interrupted while writing page %04x: the application on the chip is incomplete.\n", frames[1]),
          interrupted_status(SIGINT), first_frame_written, std::nullopt, std::nullopt}},
        // Opening a FIFO waits for its other end.
        {"interrupt_while_opening_the_hex_file",
         {},
         {FAST, hex_fifo},
         {"", "Interrupted while loading " + hex_fifo + ": the chip was not changed.\n", interrupted_status(SIGINT),
          before, std::nullopt, std::nullopt, false}},
        {"interrupt_while_opening_the_read_back_file",
         {},
         {FAST, "-rp", backup_fifo},
         {"", "Reading...\nInterrupted before reading page 0000: " + backup_fifo + " was left as it was.\n",
          interrupted_status(SIGINT), before, std::nullopt, std::nullopt}},
        // Not an interrupt: a run on a line left in a bad state ends with that
        // state put back.
        {"misset_line_put_back",
         {"--line-state", "misset"},
         {FAST, app},
         {clean_write_and_verify_output(app_image), "", 0, written, std::nullopt, std::nullopt}},
        // Ctrl+\ (SIGQUIT) at a terminal: a stop as any other, not a core
        // dump with the port's settings and a temporary file left behind.
        {"quit_while_reading_back",
         {"--flash-in", patterned_device, "--mute-frames", std::to_string(THIRD_PAGE_FRAME)},
         {FAST, "-rp", backup},
         {read_progress(third_page),
          format("Reading...\nInterrupted while reading page %04x: ", third_page) + backup + " was left as it was.\n",
          interrupted_status(SIGQUIT), patterned, std::nullopt, std::nullopt}},
    };
    rows[0].signal = SignalMidRun{SIGINT, reads + 2};
    rows[1].signal = SignalMidRun{SIGTERM, reads + frame_count + 1};
    rows[1].on_windows = false;  // Wine ends on SIGTERM and SIGHUP without telling the program
    rows[2].signal = SignalMidRun{SIGHUP, THIRD_PAGE_FRAME};
    rows[2].old_backup = true;
    rows[2].on_windows = false;
    rows[3].signal = SignalMidRun{SIGINT, 1};
    rows[4].signal = SignalMidRun{SIGINT, THIRD_PAGE_FRAME};
    rows[5].signal = SignalMidRun{SIGINT, reads + 1, STALL_SETTLES};
    rows[6].signal = SignalMidRun{SIGINT, 0, 0ms, true};
    rows[7].signal = SignalMidRun{SIGINT, 0, 0ms, true};
    // The stall and the FIFOs are POSIX rows, the interrupt's line is the same
    // code in both builds; the Windows line settings are the Windows
    // backend's own matter.
    rows[9].signal = SignalMidRun{SIGQUIT, THIRD_PAGE_FRAME};
    rows[9].old_backup = true;
    for (const int posix_only : {5, 6, 7, 8, 9}) rows[posix_only].on_windows = false;
    for (const Row& row : rows) run_row(row);
}

}  // namespace
}  // namespace vorla
