#pragma once
// The page face of a run. Its lines are the console's own words for each
// event (app/console_text.hpp), with the stream they go to and a level taken
// from the event's kind, but for the settings the hints name: the page names
// its own controls, not the console's options. The passes also move the
// page's progress bar, and the board's bytes go to its monitor pane.
#include <filesystem>
#include <string>

#include "app/console_text.hpp"
#include "app/reporter.hpp"

namespace vorla::web {

class Session;

// How the page marks an event's lines: "error" for what failed, "warning",
// or "" for the rest.
const char* level_of(const Event& event);

// The page's controls (web/page.html) as its hints name them.
extern const SettingNames PAGE_CONTROLS;

// A file of the run as the page names it: `path`, the run's own name for
// it, and `shown_as`, the user's.
struct ShownFile {
    std::filesystem::path path;
    std::string shown_as;
};

class PageReporter : public Reporter {
public:
    // `folder`: the session's own, where the run's files are. The run names
    // them by their paths; the page names them without the folder, and
    // `upload` by the user's name for it.
    PageReporter(Session& session, const std::filesystem::path& folder, ShownFile upload = {});

    void report(const Event& event) override;
    bool monitored(std::span<const std::uint8_t> bytes) override;
    MonitorInput monitor_input() override;
    // `failure` with its files named as the page names them.
    Failure shown_failure(Failure failure) const;

private:
    void show_lines(const Event& event);
    void show_progress(const Event& event);
    std::string shown_name(const std::string& path) const;

    Session& session_;
    std::string folder_;  // the folder's path, with its separator
    ShownFile upload_;
};

}  // namespace vorla::web
