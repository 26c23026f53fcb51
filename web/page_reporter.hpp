#pragma once
// The page face of a run. Its lines are the console's own words for each
// event (app/console_text.hpp), to the byte, with the stream they go to and
// a level taken from the event's kind; the passes also move the page's
// progress bar, and the board's bytes go to its monitor pane.
#include <filesystem>
#include <string>

#include "app/reporter.hpp"

namespace vorla::web {

class Session;

// How the page marks an event's lines: "error" for what failed, "warning",
// or "" for the rest.
const char* level_of(const Event& event);

class PageReporter : public Reporter {
public:
    // `folder`: the session's own, where the run's files are. The run names
    // them by their paths; the page names them without the folder, as it
    // named the upload.
    PageReporter(Session& session, const std::filesystem::path& folder);

    void report(const Event& event) override;
    bool monitored(std::span<const std::uint8_t> bytes) override;
    MonitorInput monitor_input() override;

private:
    void show_lines(const Event& event);
    void show_progress(const Event& event);
    std::string shown_name(const std::string& path) const;

    Session& session_;
    std::string folder_;  // the folder's path, with its separator
};

}  // namespace vorla::web
