#pragma once
// The console face of a run: every event as the line scripts have always
// seen, on its stream, flushed where a user must see it at once (progress
// lines; see common/console.hpp).
#include "app/progress_line.hpp"
#include "app/reporter.hpp"
#include "common/console.hpp"

namespace vorla {

struct ConsoleStyle {
    bool progress = false;  // standard output is a terminal: passes show a line that updates in place
    bool quiet = false;     // -q: only errors and the results
};

class ConsoleReporter : public Reporter {
public:
    explicit ConsoleReporter(const Console& console, ConsoleStyle style = {});
    ~ConsoleReporter() override;
    ConsoleReporter(const ConsoleReporter&) = delete;
    ConsoleReporter& operator=(const ConsoleReporter&) = delete;

    void usage() override;
    void version() override;
    void ports_listed(const std::vector<PortEntry>& ports) override;
    void ignored_option(const std::string& argument) override;

    void unsupported_record(int record_type) override;
    void data_beyond_flash(std::uint64_t first_address) override;
    void data_in_bootloader_area(int first_address, bool verify_only) override;

    void pass_started(Pass pass, int pages) override;
    void page_started(Pass pass, int address) override;
    void page_done(Pass pass, int address) override;
    void pass_ended(Pass pass, PassTime elapsed) override;

    void write_reply(std::optional<std::uint8_t> reply) override;

    void verify_started() override;
    void verify_difference(int address, std::uint8_t written, std::uint8_t read) override;
    void bytes_not_read(int first_address, int last_address) override;
    void verify_result(int errors) override;
    void application_held_back() override;
    void application_not_started() override;

    void read_result(int unread_pages, std::optional<std::uint16_t> foreign_first_word, const std::string& path,
                     const std::optional<std::string>& partial, bool existed) override;

    void read_timed_out() override;
    void reply_disturbed(int address) override;
    void answered_only_after_the_first_frames(bool reset_asked) override;

    void modem_lines_refused() override;

    void monitor_started() override;
    bool monitored(std::span<const std::uint8_t> bytes) override;
    MonitorInput monitor_input() override;

    void failure(const Fatal& fatal) override;
    void unexpected_failure(const char* what) override;

private:
    void show_progress(int address, int more_done);
    void draw(const std::string& line);
    void clear_progress();
    // The streams for a line of its own, the progress line cleared first.
    std::FILE* out();
    std::FILE* err();

    Console console_;
    ConsoleStyle style_;
    std::optional<PassProgress> bar_;  // the pass under way, on a terminal
    std::chrono::steady_clock::time_point pass_clock_;
    std::size_t shown_width_ = 0;  // of the progress line on the screen, 0 when none
};

}  // namespace vorla
