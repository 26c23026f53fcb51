#pragma once
// The one observer of a run. The passes and the run walk the chip and hand
// each event (app/events.hpp) to report(); a face shows them. The console
// (app/console_reporter.*) is one face and prints each event as the line
// scripts have always seen; the JSON lines (app/json_reporter.*) and the
// page (web/page_reporter.*) are the others. A new face implements these
// three calls and is handed to run_request.
//
// The events, in the order a run gives them: the command line's (usage,
// version, ports, ignored options); the HEX file's warnings; per pass
// PassStarted, per page PageStarted and PageDone, between them the pass's
// own (WriteReply, VerifyStarted, VerifyDifference, BytesNotRead,
// ReadTimedOut, ReplyDisturbed), then PassEnded; the results
// (VerifyResult, ApplicationHeldBack, ApplicationNotStarted, ReadResult,
// AnsweredLate, ModemLinesRefused); the monitor (MonitorStarted, then the
// board's bytes through monitored()); and at the end a RunFailed or an
// UnexpectedFailure when the run did not end by itself.
#include <span>
#include <string>

#include "app/events.hpp"

namespace vorla {

struct MonitorInput {
    bool from_standard_input = true;
    std::string bytes;  // otherwise: sent to the board as they are
    bool stop = false;
};

class Reporter {
public:
    virtual ~Reporter() = default;

    virtual void report(const Event& event) = 0;

    // The monitor: the board's bytes, unbuffered and untranslated. False
    // when the face can no longer show them (its reader went away): the
    // monitor then ends.
    virtual bool monitored(std::span<const std::uint8_t> bytes) = 0;
    // Asked between the monitor's waits: where what the user types for the
    // board comes from. The console takes the standard input; a face with
    // an input of its own hands over what was typed since the last time,
    // and whether watching is to end.
    virtual MonitorInput monitor_input() = 0;
};

}  // namespace vorla
