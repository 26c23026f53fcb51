#pragma once
// The console face of a run: every event as the line scripts have always
// seen (app/console_text.hpp), on its stream, flushed where a user must see
// it at once (progress lines; see common/console.hpp).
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

    void report(const Event& event) override;
    bool monitored(std::span<const std::uint8_t> bytes) override;
    MonitorInput monitor_input() override;

private:
    // On a terminal: whether the pass's progress line showed the event.
    bool drawn(const Event& event);
    void print(const Event& event);
    void show_progress(int address, int more_done);
    void draw(const std::string& line);
    void clear_progress();
    std::size_t blank_room() const;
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
