// Preloaded into the tool: every flock() fails with the errno number that
// VORLA_FLOCK_ERRNO gives, as on a file system whose devices take no locks.
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>

extern "C" int flock(int, int) {
    const char* number = std::getenv("VORLA_FLOCK_ERRNO");
    errno = number ? std::atoi(number) : ENOLCK;
    return -1;
}
