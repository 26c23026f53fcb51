#pragma once
// One invocation from the argument list to the exit status.
#include <functional>

#include "app/command_line.hpp"
#include "app/reporter.hpp"
#include "app/run_request.hpp"
#include "common/console.hpp"
#include "link/byte_link.hpp"

namespace vorla {

// Does what the command line asks, each event told to `reporter`. Fatal
// conditions, interrupts included, leave as vorla::Fatal; report_failures
// turns them into their event and status.
int run_vorlaflash(const CommandLine& command_line, Reporter& reporter, ByteLink& line);

// One run's stages on the port, each event told to `reporter`: what every
// face of the tool calls once it has a request. Fatal conditions leave as
// vorla::Fatal (an interrupt's with the line that says what it stopped).
int run_request(const RunRequest& request, Reporter& reporter);
// The same over `line` instead of the serial port: what the tests put a
// board of their own under.
int run_request(const RunRequest& request, Reporter& reporter, ByteLink& line);

// Runs body; a Fatal it throws is told to `reporter` as RunFailed and leaves
// with its status, any other exception as UnexpectedFailure and 1.
int report_failures(const std::function<int()>& body, Reporter& reporter);
// The same with the console's face.
int report_failures(const std::function<int()>& body, const Console& console);

// The command line's job with every failure told and turned into its status,
// on the console, or as JSON lines on standard output with --json.
int run_and_report(const CommandLine& command_line, const Console& console);
int run_and_report(const CommandLine& command_line, const Console& console, ByteLink& line);

}  // namespace vorla
