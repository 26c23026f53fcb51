#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "web/browser.hpp"

namespace vorla::web {

namespace {

#if defined(__APPLE__)
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif

}  // namespace

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void open_in_browser(const std::string& address) {
    // Twice forked: the browser belongs to init, not to the tool, which
    // neither waits for it nor leaves it a zombie.
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        if (::fork() == 0) {
            // The browser's chatter must not mix with the tool's output.
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, STDIN_FILENO);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
            }
            ::execlp(OPENER, OPENER, address.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace vorla::web
