// The composition root: the command line is read once, here, and the run
// it asks for is given its face, the console's or the page's.
#include <cstdio>
#include <span>

#include "app/command_line.hpp"
#include "app/run.hpp"
#include "common/process.hpp"
#include "web/serve.hpp"

namespace {

// Started by a double click with no arguments, the tool has nowhere to be
// told what to do, and the usage text would vanish with its window: it
// serves the page instead, which needs no options.
constexpr const char* const PAGE_ALONE[] = {"vorlaFlash", "-g"};

std::span<const char* const> arguments_or_the_page(std::span<const char* const> arguments) {
    if (arguments.size() > 1 || !vorla::alone_on_its_console()) return arguments;
    return PAGE_ALONE;
}

}  // namespace

int main(int argc, char** argv) {
    vorla::prepare_process();
    // One write per line or progress update instead of one per character
    // where the C runtime leaves standard output unbuffered; every place that
    // prints flushes where a user must see the line (see common/console.hpp).
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    const std::span<const char* const> arguments =
        arguments_or_the_page(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
    const vorla::Console console{stdout, stderr};
    const vorla::CommandLine command_line = vorla::interpret_command_line(arguments);
    // -g: the page, which runs what the user asks for through the same code.
    const int status =
        command_line.serve_port && !command_line.show_usage && !command_line.refusal
            ? vorla::report_failures(
                  [&] { return vorla::web::serve_page(*command_line.serve_port, command_line.request, console); },
                  console)
            : vorla::run_and_report(command_line, console);
    std::fflush(stdout);
    return status;
}
