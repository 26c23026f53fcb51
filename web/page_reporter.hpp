#pragma once
// The page face of a run. Its lines are the console's own, to the byte: a
// console face (app/console_reporter.hpp) writes them as it writes to a
// pipe, into two scratch files, and each event's lines go to the page as
// they come, with the stream they went to. The passes also move the page's
// progress bar, and the board's bytes go to its monitor pane.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "app/console_reporter.hpp"
#include "common/file_owner.hpp"

namespace vorla::web {

class Session;

// A file the console face writes to, read back as it grows.
class LineCatcher {
public:
    explicit LineCatcher(const std::filesystem::path& path);
    std::FILE* stream() const { return file_.get(); }
    // What was written since the last call.
    std::string take();

private:
    FileOwner file_;
    long taken_ = 0;
};

class PageReporter : public Reporter {
public:
    // `scratch`: a folder of the session's own for the console face's files,
    // named with a leading '.', which no upload's name has. The run names
    // its files by their paths in it; the page names them as it named the
    // upload, without the folder.
    PageReporter(Session& session, const std::filesystem::path& scratch);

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
    // Hands the lines the console face wrote for the last event to the page.
    void pass_on_lines();
    // The console face prints the event's lines, which go on to the page.
    template <auto Event, typename... Arguments>
    void show(Arguments&&... arguments) {
        (lines_.*Event)(std::forward<Arguments>(arguments)...);
        pass_on_lines();
    }

    Session& session_;
    LineCatcher out_;
    LineCatcher err_;
    ConsoleReporter lines_;
    std::string folder_;  // the scratch folder's path, with its separator
};

// How the page marks a line: "error" for what failed, "warning", or "" for
// the rest.
const char* level_of(Stream stream, std::string_view text);

}  // namespace vorla::web
