#pragma once
// Time on CLOCK_MONOTONIC, for the test devices' pacing.

#include <chrono>

namespace bootsim {

// A point on CLOCK_MONOTONIC, or a span of time.
using Nanos = std::chrono::nanoseconds;

Nanos monotonic_now();
void sleep_until(Nanos deadline);

}  // namespace bootsim
