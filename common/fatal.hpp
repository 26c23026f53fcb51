#pragma once
// A condition that ends the run at once. It travels to the entry point, which
// prints the message on the named stream and exits with its status (1 unless
// an interrupt chose another); throwing instead of exiting keeps every fatal
// path testable in-process.
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vorla {

enum class Stream { out, err };

constexpr int FATAL_EXIT_STATUS = 1;

struct Fatal : std::runtime_error {
    Fatal(Stream where, std::string message, int exit_status = FATAL_EXIT_STATUS)
        : std::runtime_error(message), stream(where), status(exit_status) {}
    Stream stream;
    int status;
    // A second line for standard error after the message: where in the
    // user's input the fault lies. Empty when the message says it all.
    std::string location;
};

// printf-style formatting for the fatal messages, which keep the C formats.
// MinGW's C++ formats as C99 says (%zu included), which its compiler checks
// only when told the format is GNU's rather than the old Microsoft one's.
std::string format_text(const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace vorla
