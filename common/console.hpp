#pragma once
// The two streams every message goes to. The run hands them down so that
// tests can capture what a user would see.
#include <cstdio>

namespace vorla {

// Standard output is fully buffered (see main) and flushed at every progress
// line: a console that takes one character per call, as the Windows C
// runtime's unbuffered stdout gives it, costs milliseconds per line. So
// whatever goes to standard error goes through err_in_order(), which first
// puts out what standard output still holds, keeping the two in order on a
// shared terminal.
struct Console {
    std::FILE* out = stdout;
    std::FILE* err = stderr;

    std::FILE* err_in_order() const {
        std::fflush(out);
        return err;
    }
};

}  // namespace vorla
