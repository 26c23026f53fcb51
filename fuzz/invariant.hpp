#pragma once
// A broken invariant is a finding like a crash: name it and abort, so that
// libFuzzer stops and keeps the input as an artifact.
#include <cstdio>
#include <cstdlib>

namespace vorla::fuzz {

inline void require(bool holds, const char* invariant) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", invariant);
    std::abort();
}

}  // namespace vorla::fuzz
