/*
 * Holds the first interrupt's exit status in one atomic that handlers set and the run polls.
 */
#include "common/interrupt.hpp"

#include <atomic>

namespace vorla {

namespace {

constexpr int NO_INTERRUPT = 0;

// Written from a signal handler or a console-control thread.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> requested_exit_status{NO_INTERRUPT};

}  // namespace

void note_interrupt(int exit_status) noexcept {
    int none = NO_INTERRUPT;
    // Swaps only while still zero: after 130, a later 143 is dropped.
    requested_exit_status.compare_exchange_strong(none, exit_status);
}

void throw_if_interrupted() {
    // Nothing resets the status, so later calls throw again.
    const int exit_status = requested_exit_status.load();
    if (exit_status != NO_INTERRUPT) throw Interrupted{exit_status};
}

bool interrupt_requested() { return requested_exit_status.load() != NO_INTERRUPT; }

}  // namespace vorla
