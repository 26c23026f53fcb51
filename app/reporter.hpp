#pragma once
// The one observer of a run. The passes and the run walk the chip and call
// these events; a face shows them. The console (app/console_reporter.*) is
// one face and prints each event as the line scripts have always seen; any
// other face implements the same events and is handed to run_request.
//
// The events, in the order a run gives them:
// - Command line: usage, version, ports_listed (-l), ignored_option (an
//   argument whose letter is unknown).
// - Loading the HEX file: unsupported_record, data_beyond_flash,
//   data_in_bootloader_area (warnings, with their addresses).
// - Passes (write, verify, read-back): pass_started (which pass, how many
//   pages), then per page page_started and page_done (its address), then
//   pass_ended (the pass's time). A write plan may give a pass more than
//   once: a patch's slot page is written and verified again after the rest.
//   Between them the pass's own lines: write_reply (the board's
//   acknowledge), verify_started (the verify pass follows the writes),
//   verify_difference, bytes_not_read, reply_disturbed, read_timed_out.
// - Results: verify_result (differing bytes), application_held_back,
//   application_not_started, read_result (pages unread, a foreign word 0,
//   where the read went), answered_only_after_the_first_frames,
//   modem_lines_refused.
// - The monitor: monitor_started, then monitored for every run of bytes the
//   board sends, as it sent them (false from it ends the monitor), and
//   monitor_input between its waits.
// - The end: failure (a Fatal: its stream, message, status and where in the
//   input the fault lies, when it lies there) or
//   unexpected_failure (any other exception's text).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/fatal.hpp"
#include "link/port_list.hpp"

namespace vorla {

enum class Pass { write, verify, read_back };

struct MonitorInput {
    bool from_standard_input = true;
    std::string bytes;  // otherwise: sent to the board as they are
    bool stop = false;
};

using PassTime = std::chrono::steady_clock::duration;

class Reporter {
public:
    virtual ~Reporter() = default;

    virtual void usage() = 0;
    virtual void version() = 0;
    // -l: the serial ports of this machine, perhaps none.
    virtual void ports_listed(const std::vector<PortEntry>& ports) = 0;
    virtual void ignored_option(const std::string& argument) = 0;

    // Loading the application.
    virtual void unsupported_record(int record_type) = 0;
    virtual void data_beyond_flash(std::uint64_t first_address) = 0;
    virtual void data_in_bootloader_area(int first_address, bool verify_only) = 0;

    // Progress of every pass.
    virtual void pass_started(Pass pass, int pages) = 0;
    virtual void page_started(Pass pass, int address) = 0;
    virtual void page_done(Pass pass, int address) = 0;
    virtual void pass_ended(Pass pass, PassTime elapsed) = 0;

    // The write pass. A missing reply is nullopt.
    virtual void write_reply(std::optional<std::uint8_t> reply) = 0;

    // The verify pass.
    virtual void verify_started() = 0;
    virtual void verify_difference(int address, std::uint8_t written, std::uint8_t read) = 0;
    // Bytes of a page that never arrived: differences without a value.
    virtual void bytes_not_read(int first_address, int last_address) = 0;
    virtual void verify_result(int errors) = 0;
    // The verify failed before the application's reset jump went out.
    virtual void application_held_back() = 0;
    virtual void application_not_started() = 0;

    // The read-back pass ended. `foreign_first_word`: word 0 as read, when
    // it cannot start a chip's flash. `partial`: where what was read went
    // instead of `path`. `existed`: whether `path` was there before the read.
    virtual void read_result(int unread_pages, std::optional<std::uint16_t> foreign_first_word, const std::string& path,
                             const std::optional<std::string>& partial, bool existed) = 0;

    // A page whose read timed out, in the verify and read-back passes alike.
    virtual void read_timed_out() = 0;
    // A page whose every read left a stray byte waiting, no two alike.
    virtual void reply_disturbed(int address) = 0;
    // The first frames went unanswered, later ones were answered;
    // `reset_asked`: with -R.
    virtual void answered_only_after_the_first_frames(bool reset_asked) = 0;

    // -R on a port whose driver refuses DTR and RTS.
    virtual void modem_lines_refused() = 0;

    // The monitor: the board's bytes, unbuffered and untranslated.
    virtual void monitor_started() = 0;
    // False when the face can no longer show them (its reader went away):
    // the monitor then ends.
    virtual bool monitored(std::span<const std::uint8_t> bytes) = 0;
    // Asked between the monitor's waits: where what the user types for the
    // board comes from. The console takes the standard input; a face with
    // an input of its own hands over what was typed since the last time,
    // and whether watching is to end.
    virtual MonitorInput monitor_input() = 0;

    // How the run ended when it did not end by itself.
    virtual void failure(const Fatal& fatal) = 0;
    virtual void unexpected_failure(const char* what) = 0;
};

// The line that tells where what was read went, when the named file was
// kept; `existed` tells whether there was a file to keep.
std::string partial_note(const std::string& path, const std::string& partial, bool existed);

// The failure of a run whose board sent nothing for `frames` frames, with
// what to check.
std::string no_answer_message(int frames);

// The failure of a run whose board answered and then sent nothing for
// `frames` frames in a row; `flash_written`: write frames had gone out.
std::string went_quiet_message(int frames, bool flash_written);

// The failure of a run whose board answered with text where a bootloader
// sends one byte: `what` names the frame, `bytes` are what came first.
std::string not_the_bootloader_message(const char* what, std::span<const std::uint8_t> bytes);

// Why the application did not start, from the run command's reply (none:
// no reply); empty when it started.
std::string start_failure_message(std::optional<std::uint8_t> reply);

// What became of a file a read-back did not replace: "was left as it was",
// or "was not written" when there was none.
const char* kept_file_state(bool existed);

}  // namespace vorla
