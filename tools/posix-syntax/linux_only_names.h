// Forced in front of every product source by tools/check-posix-syntax. This
// machine's headers are Linux's, so a Linux-only call would still compile
// with __linux__ taken away. The C++ library and the POSIX headers every
// system has are read here first; after that, the names that only Linux (or
// only the GNU C library) has are poisoned, and a product line that uses one,
// or includes a Linux-only header that declares one, fails the check.
#pragma once

#include <bits/stdc++.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Process and thread control: <sys/prctl.h>, <sched.h>.
#pragma GCC poison prctl clone unshare setns sched_getcpu gettid
// Event and file descriptors: <sys/epoll.h>, <sys/inotify.h>, <sys/signalfd.h>,
// <sys/timerfd.h>, <sys/eventfd.h>, <sys/mman.h>.
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait inotify_init inotify_init1 inotify_add_watch
#pragma GCC poison signalfd timerfd_create timerfd_settime eventfd memfd_create
// File calls: <fcntl.h>, <unistd.h>, <sys/stat.h>.
#pragma GCC poison pipe2 dup3 accept4 ppoll syncfs fallocate splice sync_file_range statx renameat2 copy_file_range
#pragma GCC poison O_PATH O_TMPFILE get_current_dir_name canonicalize_file_name
// The terminal: Linux's arbitrary rates (<asm/termbits.h>), its serial driver
// (<linux/serial.h>) and ioctl names the BSDs call otherwise.
#pragma GCC poison termios2 TCGETS TCSETS TCGETS2 TCSETS2 BOTHER CBAUD CBAUDEX CMSPAR
#pragma GCC poison serial_struct serial_icounter_struct TIOCGSERIAL TIOCSSERIAL TIOCGICOUNT TIOCMIWAIT
// The GNU C library's own.
#pragma GCC poison TEMP_FAILURE_RETRY program_invocation_name program_invocation_short_name mempcpy rawmemchr
