#pragma once
// The console face of a run: every event as the line scripts have always
// seen, on its stream, flushed where a user must see it at once (progress
// lines; see common/console.hpp).
#include "app/reporter.hpp"
#include "common/console.hpp"

namespace vorla {

class ConsoleReporter : public Reporter {
public:
    explicit ConsoleReporter(const Console& console) : console_(console) {}

    void usage() override;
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
    void monitored(std::span<const std::uint8_t> bytes) override;

    void failure(const Fatal& fatal) override;
    void unexpected_failure(const char* what) override;

private:
    Console console_;
};

}  // namespace vorla
