#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "web/browser.hpp"

namespace vorla::web {

namespace {

#if defined(__APPLE__)
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t OTHERS_BITS = 0077;

}  // namespace

bool watched_by_a_person(std::FILE* stream) {
    const int fd = ::fileno(stream);
    struct stat status {};
    if (::isatty(fd) == 1) return true;
    return ::fstat(fd, &status) == 0 && (S_ISCHR(status.st_mode) || S_ISSOCK(status.st_mode));
}

std::optional<std::filesystem::path> runtime_folder() {
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    if (!folder || *folder == '\0' || ::lstat(folder, &status) != 0) return std::nullopt;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & OTHERS_BITS) != 0)
        return std::nullopt;
    return std::filesystem::path(folder);
}

bool write_private_file(const std::filesystem::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t now = ::write(fd, text.data() + written, text.size() - written);
        if (now <= 0) break;
        written += static_cast<std::size_t>(now);
    }
    const bool whole = ::close(fd) == 0 && written == text.size();
    if (!whole) ::unlink(path.c_str());
    return whole;
}

void open_in_browser(const std::filesystem::path& launcher) {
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
            ::execlp(OPENER, OPENER, launcher.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace vorla::web
