#pragma once
// What a run tells its face, as values: each event a type with its fields,
// never text. The engine (app/run.*, app/passes.*, app/monitor.*) makes
// them; a face (app/console_reporter.*, app/json_reporter.*,
// web/page_reporter.*) shows them its own way. A new event is a struct
// here, a place in Event and in EVENT_NAMES, and then every face's
// compiler asks for its showing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/failure.hpp"
#include "link/port_list.hpp"

namespace vorla {

enum class Pass { write, verify, read_back };

using PassTime = std::chrono::steady_clock::duration;

// The command line.
struct UsageShown {};
struct VersionShown {};
struct PortsListed {  // -l: this machine's serial ports, perhaps none
    std::vector<PortEntry> ports;
};
struct OptionIgnored {  // an argument whose letter the tool does not know
    std::string argument;
};

// Loading the application: warnings, with their addresses.
struct RecordUnsupported {
    int record_type;
};
struct DataBeyondFlash {
    std::uint64_t first_address;
};
struct DataInBootloaderArea {
    int first_address;
    bool verify_only;  // not verified rather than not written
};

// The passes. A write plan may give a pass more than once: a patch's slot
// page is written and verified again after the rest.
struct PassStarted {
    Pass pass;
    int pages;
};
struct PageStarted {
    Pass pass;
    int address;
};
struct PageDone {
    Pass pass;
    int address;
};
struct PassEnded {
    Pass pass;
    PassTime elapsed;
};
struct WriteReply {  // the board's acknowledge of a page; nullopt: none came
    std::optional<std::uint8_t> reply;
};
struct VerifyStarted {};  // the verify pass follows the writes
struct VerifyDifference {
    int address;
    std::uint8_t written;
    std::uint8_t read;
};
struct BytesNotRead {  // bytes of a page that never arrived: differences without a value
    int first_address;
    int last_address;
};
struct ReadTimedOut {};  // a page's read, in the verify and read-back passes alike
struct ReplyDisturbed {  // every read of the page left a stray byte waiting, no two alike
    int address;
};

// Results.
struct VerifyResult {
    int errors;
};
struct ApplicationHeldBack {};    // the verify failed before the reset jump went out
struct ApplicationNotStarted {};  // -r after a failed verify
struct ReadResult {
    int unread_pages;
    std::optional<std::uint16_t> foreign_first_word;  // word 0 as read, when it cannot start a chip's flash
    std::string path;
    std::optional<std::string> partial;  // where what was read went instead of `path`
    bool existed;                        // whether `path` was there before the read
};
struct AnsweredLate {  // the first frames went unanswered, later ones were answered
    bool reset_asked;  // with -R
};
struct ModemLinesRefused {};  // -R on a port whose driver refuses DTR and RTS
struct MonitorStarted {};     // the board's bytes follow (Reporter::monitored)

// The end, when the run did not end by itself.
struct RunFailed {
    Failure failure;
    int status;
};
struct UnexpectedFailure {  // any other exception: its text
    std::string what;
};

using Event = std::variant<UsageShown, VersionShown, PortsListed, OptionIgnored, RecordUnsupported, DataBeyondFlash,
                           DataInBootloaderArea, PassStarted, PageStarted, PageDone, PassEnded, WriteReply,
                           VerifyStarted, VerifyDifference, BytesNotRead, ReadTimedOut, ReplyDisturbed, VerifyResult,
                           ApplicationHeldBack, ApplicationNotStarted, ReadResult, AnsweredLate, ModemLinesRefused,
                           MonitorStarted, RunFailed, UnexpectedFailure>;

// Each event's name, in Event's order: what the JSON face calls it.
inline constexpr const char* EVENT_NAMES[] = {"usage",
                                              "version",
                                              "ports",
                                              "ignored_option",
                                              "unsupported_record",
                                              "data_beyond_flash",
                                              "data_in_bootloader_area",
                                              "pass",
                                              "page_start",
                                              "page",
                                              "pass_end",
                                              "write_reply",
                                              "verify_start",
                                              "verify_difference",
                                              "bytes_not_read",
                                              "read_timeout",
                                              "reply_disturbed",
                                              "verify_result",
                                              "held_back",
                                              "not_started",
                                              "read_result",
                                              "answered_late",
                                              "modem_lines_refused",
                                              "monitor",
                                              "error",
                                              "error"};
static_assert(std::size(EVENT_NAMES) == std::variant_size_v<Event>);

inline const char* event_name(const Event& event) { return EVENT_NAMES[event.index()]; }

const char* pass_name(Pass pass);

// What becomes of a file a read-back did not replace.
const char* kept_file_state(bool existed);

}  // namespace vorla
