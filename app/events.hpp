#pragma once
// What a run tells its face, as values: each event a type with its fields,
// never text. The engine (app/run.*, app/passes.*, app/monitor.*) makes
// them; a face (app/console_reporter.*, app/json_reporter.*,
// web/page_reporter.*) shows them its own way. A new event is a struct
// here, with its name, and a place in Event; the console's words and the
// JSON face's fields then ask for it at compile time.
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
struct UsageShown {
    static constexpr const char* name = "usage";
};
struct VersionShown {
    static constexpr const char* name = "version";
};
struct PortsListed {  // -l: this machine's serial ports, perhaps none
    static constexpr const char* name = "ports";
    std::vector<PortEntry> ports;
};
struct OptionIgnored {  // an argument whose letter the tool does not know
    static constexpr const char* name = "ignored_option";
    std::string argument;
};

// Loading the application: a warning.
struct RecordUnsupported {
    static constexpr const char* name = "unsupported_record";
    int record_type;
};

// How the link paces its frames, said before the first page: by our own
// bootloader's replies once the chip was read to hold it, else by the fixed
// pauses; said again when noise ends reply pacing part-way.
enum class PacingCause {
    identified,      // the bootloader area holds an image this tool ships
    not_identified,  // any other bootloader: the fixed pauses
    forced,          // -P: the fixed pauses, nothing read to identify
    noise,           // a byte where none should be: the fixed pauses from here on
};
struct PacingChosen {
    static constexpr const char* name = "pacing";
    bool by_replies;
    PacingCause cause;
    std::optional<int> firmware_rate;  // the rate of the image identified
};

// The passes. A write plan may give a pass more than once: a patch's slot
// page is written and verified again after the rest.
struct PassStarted {
    static constexpr const char* name = "pass";
    Pass pass;
    int pages;
};
struct PageStarted {
    static constexpr const char* name = "page_start";
    Pass pass;
    int address;
};
struct PageDone {
    static constexpr const char* name = "page";
    Pass pass;
    int address;
};
struct PassEnded {
    static constexpr const char* name = "pass_end";
    Pass pass;
    PassTime elapsed;
};
struct WriteReply {  // the board's acknowledge of a page; nullopt: none came
    static constexpr const char* name = "write_reply";
    std::optional<std::uint8_t> reply;
};
struct VerifyStarted {  // the verify pass follows the writes
    static constexpr const char* name = "verify_start";
};
struct VerifyDifference {
    static constexpr const char* name = "verify_difference";
    int address;
    std::uint8_t written;
    std::uint8_t read;
};
struct BytesNotRead {  // bytes of a page that never arrived: differences without a value
    static constexpr const char* name = "bytes_not_read";
    int first_address;
    int last_address;
};
struct ReadTimedOut {  // a page's read, in the verify and read-back passes alike
    static constexpr const char* name = "read_timeout";
};
struct ReplyDisturbed {  // every read of the page left a stray byte waiting, no two alike
    static constexpr const char* name = "reply_disturbed";
    int address;
};

// Results.
struct VerifyResult {
    static constexpr const char* name = "verify_result";
    int errors;
};
// The chip does not hold the file's bytes in the bootloader area, which is
// never written: `page`, the first such page.
struct BootloaderAreaDiffers {
    static constexpr const char* name = "bootloader_area_differs";
    int page;
};
struct ChipAlreadyHeld {  // every page the file takes read as the file has it: nothing was written
    static constexpr const char* name = "already_held";
};
struct ApplicationHeldBack {  // the verify failed before the reset jump went out
    static constexpr const char* name = "held_back";
    // The slot read back erased: the chip is known to stay in its
    // bootloader. Otherwise what it starts is not known.
    bool slot_erased = true;
};
struct ApplicationNotStarted {  // -r after a failed verify
    static constexpr const char* name = "not_started";
};
struct ReadResult {
    static constexpr const char* name = "read_result";
    int unread_pages;
    std::optional<std::uint16_t> foreign_first_word;  // word 0 as read, when it cannot start a chip's flash
    std::string path;
    std::optional<std::string> partial;  // where what was read went instead of `path`
    bool existed;                        // whether `path` was there before the read
};
struct AnsweredLate {  // the first frames went unanswered, later ones were answered
    static constexpr const char* name = "answered_late";
    bool reset_asked;  // with -R
};
struct ModemLinesRefused {  // -R on a port whose driver refuses DTR and RTS
    static constexpr const char* name = "modem_lines_refused";
};
struct MonitorStarted {  // the board's bytes follow (Reporter::monitored)
    static constexpr const char* name = "monitor";
};

// The end, when the run did not end by itself.
struct RunFailed {
    static constexpr const char* name = "error";
    Failure failure;
    int status;
};
struct UnexpectedFailure {  // any other exception: its text
    static constexpr const char* name = "error";
    std::string what;
};

using Event = std::variant<UsageShown, VersionShown, PortsListed, OptionIgnored, RecordUnsupported, PacingChosen,
                           PassStarted, PageStarted, PageDone, PassEnded, WriteReply, VerifyStarted, VerifyDifference,
                           BytesNotRead, ReadTimedOut, ReplyDisturbed, VerifyResult, BootloaderAreaDiffers,
                           ChipAlreadyHeld, ApplicationHeldBack, ApplicationNotStarted, ReadResult, AnsweredLate,
                           ModemLinesRefused, MonitorStarted, RunFailed, UnexpectedFailure>;

// The event's name: what the JSON face calls it.
inline const char* event_name(const Event& event) {
    return std::visit([](const auto& e) { return e.name; }, event);
}

const char* pass_name(Pass pass);
const char* pacing_cause_name(PacingCause cause);

// What becomes of a file a read-back did not replace.
const char* kept_file_state(bool existed);

}  // namespace vorla
