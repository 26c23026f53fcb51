#pragma once
// The two streams every message goes to. The run hands them down so that
// tests can capture what a user would see.
#include <cstdio>

namespace vorla {

struct Console {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

}  // namespace vorla
