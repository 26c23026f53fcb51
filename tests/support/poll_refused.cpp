// A poll() that refuses every descriptor as macOS's refuses a terminal
// (POLLNVAL), linked into the tool under test in place of the C library's: a
// tool that waits with select() does not notice it, one that waits with
// poll() loses its port at the first wait. The fortified poll.h would wrap
// the definition below.
#undef _FORTIFY_SOURCE
#include <poll.h>

extern "C" int poll(pollfd* watched, nfds_t count, int) {
    for (nfds_t i = 0; i < count; ++i) watched[i].revents = POLLNVAL;
    return static_cast<int>(count);
}
