#include <cstdio>
#include <span>

#include "app/run.hpp"
#include "common/process.hpp"

int main(int argc, char** argv) {
    vorla::prepare_process();
    // One write per line or progress update instead of one per character
    // where the C runtime leaves standard output unbuffered; every place that
    // prints flushes where a user must see the line (see common/console.hpp).
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    const int status = vorla::run_and_report(std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
                                             vorla::Console{stdout, stderr});
    std::fflush(stdout);
    return status;
}
