#pragma once
// A condition that ends the run at once. It travels to the entry point (or
// the page's run), whose face tells the failure and exits with its status (1
// unless an interrupt chose another); throwing instead of exiting keeps every
// fatal path testable in-process.
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "common/failure.hpp"

namespace vorla {

enum class Stream { out, err };

constexpr int FATAL_EXIT_STATUS = 1;

struct Fatal : std::exception {
    explicit Fatal(Failure what_failed, int exit_status = FATAL_EXIT_STATUS)
        : failure(std::move(what_failed)), status(exit_status) {}
    // The kind's name: the words are the faces' own.
    const char* what() const noexcept override { return kind_name(failure.kind); }
    Failure failure;
    int status;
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
