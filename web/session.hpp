#pragma once
// The page's runs: one at a time, each on a thread of its own so that the
// server keeps answering while the chip is written, and what each run
// reports kept as numbered events that the page collects as it polls.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/run_request.hpp"
#include "common/fatal.hpp"
#include "web/page_reporter.hpp"

namespace vorla::web {

// What the page asked for, besides the port and its settings.
enum class Job { flash, verify, read_back, start };

// The settings of a run as the page's controls give them.
struct JobSettings {
    std::string port;
    int baud_rate = DEFAULT_BAUD_RATE;
    bool reset = false;  // -R
    bool whole = false;  // -B
};

// The bytes a HEX file names from the bootloader area on, which no run
// writes, only compares: the first one's address and how many.
struct BootloaderAreaBytes {
    int first;
    int count;
};

class Session {
public:
    // `work_dir`: the launch's private folder, where uploads and read-backs
    // live while the tool runs.
    explicit Session(std::filesystem::path work_dir);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts `job`; `upload` is the HEX file's text and `upload_name` its
    // name for flash and verify. A board being watched is let go first.
    // False while another run's passes are under way: nothing is started.
    bool start(Job job, const JobSettings& settings, const std::string& upload, const std::string& upload_name);
    // Whether a run's passes are under way (watching the board is not).
    bool busy() const;
    // The events from number `first` on, with the run's state, as JSON text.
    // With them, the board's bytes from number `board_from` on (counted
    // from the session's start), as far as they are kept.
    std::string events_since(std::size_t first, std::uint64_t board_from = 0) const;
    // Hands `bytes` to the board being watched; false when none is.
    bool send_to_board(const std::string& bytes);
    // What the HEX file `upload` names in the bootloader area; nothing when
    // it names nothing there, or does not load (its run says why).
    std::optional<BootloaderAreaBytes> bootloader_area_of(const std::string& upload) const;
    // The last complete read-back's HEX text, if there is one.
    std::optional<std::string> read_back_text() const;
    // Lets a watched board go and waits for the run's thread.
    void stop();
    // From now to the run's end, its lines go to `stream` too: no page is
    // there to show them. Nothing while no run is under way.
    void mirror_lines_to(std::FILE* stream);
    // The failure of a run that an interrupt of the tool ended.
    std::optional<Fatal> cut_by_interrupt() const;

    // What the page face calls from the run's thread.
    void add_event(nlohmann::json event);
    void watching_began();
    // What the board sent, for the monitor pane.
    void board_sent(std::string_view bytes);
    // Bytes typed for the board since the last call, and whether watching
    // is to end.
    std::string take_board_input(bool& stop_watching);

private:
    void run(RunRequest request, Job job, ShownFile upload);
    void add_event_locked(nlohmann::json event);
    std::filesystem::path read_back_path() const;
    long long ms_since_run_began() const;  // under the lock

    const std::filesystem::path work_dir_;
    // Starting and stopping runs, which the server does from its own thread.
    std::mutex control_;
    // Everything below, shared with the run's thread.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;  // each one JSON object's text
    bool busy_ = false;
    std::chrono::steady_clock::time_point run_began_;
    bool watching_ = false;
    bool stop_watching_ = false;
    std::string board_input_;
    std::string board_;  // the board's last bytes
    std::uint64_t board_total_ = 0;
    std::FILE* mirror_ = nullptr;
    std::optional<Fatal> cut_by_interrupt_;
    std::thread worker_;
};

// The name the page and its messages give an upload: its last path part,
// without control characters, cut to a sensible length, or "upload.hex".
// Never a file's name on the machine.
std::string upload_display_name(const std::string& name);

}  // namespace vorla::web
