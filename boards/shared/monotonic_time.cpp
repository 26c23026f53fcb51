#include "monotonic_time.hpp"

#include <ctime>

namespace bootsim {
namespace {

constexpr Nanos ONE_SECOND = std::chrono::seconds(1);

}  // namespace

Nanos monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + Nanos(now.tv_nsec);
}

void sleep_until(Nanos deadline) {
    const timespec until{
        .tv_sec = static_cast<time_t>(deadline / ONE_SECOND),
        .tv_nsec = static_cast<long>((deadline % ONE_SECOND).count()),
    };
    // The devices block their signals, so nothing interrupts the sleep.
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

}  // namespace bootsim
