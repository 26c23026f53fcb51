#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "web/browser.hpp"
#include "web/descriptor_posix.hpp"

namespace vorla::web {

namespace {

#if defined(__APPLE__)
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t OTHERS_BITS = 0077;
constexpr mode_t PERMISSION_BITS = 0777;
constexpr const char* MARKER_NAME = "vorlaFlash-page";
constexpr const char* REOPEN_NAME = "vorlaFlash-page.again";
constexpr auto REOPEN_CHECK_INTERVAL = std::chrono::milliseconds(20);
constexpr std::size_t MAX_MARKER_BYTES = 256;

std::optional<std::filesystem::path> in_runtime_folder(const char* name) {
    const auto folder = runtime_folder();
    if (!folder) return std::nullopt;
    return *folder / name;
}

// A file of this user's alone, as a marker must be: one another user made,
// or one anybody else may read or write, is no marker to trust.
bool is_private_file(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::getuid() &&
           (status.st_mode & PERMISSION_BITS) == PRIVATE_FILE_MODE;
}

bool write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t now = ::write(fd, text.data() + written, text.size() - written);
        if (now <= 0) return false;
        written += static_cast<std::size_t>(now);
    }
    return true;
}

bool same_file(int fd, const std::filesystem::path& path) {
    struct stat open_one {};
    struct stat named_one {};
    return ::fstat(fd, &open_one) == 0 && ::lstat(path.c_str(), &named_one) == 0 &&
           open_one.st_dev == named_one.st_dev && open_one.st_ino == named_one.st_ino;
}

// A marker whose server is gone (nothing holds its lock) is removed; true
// when it was. A live one, or a file that is no marker of ours, stays.
bool remove_left_marker(const std::filesystem::path& path) {
    const Descriptor marker(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!marker.valid() || !is_private_file(marker.get())) return false;
    if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) return false;
    return same_file(marker.get(), path) && ::unlink(path.c_str()) == 0;
}

}  // namespace

// The marker's descriptor holds its lock for as long as the server lives;
// the system lets go of it however the process ends.
struct PageMarker::Handle {
    Handle(std::filesystem::path marker, int descriptor) : path(std::move(marker)), fd(descriptor) {}
    std::filesystem::path path;
    Descriptor fd;
};

PageMarker::PageMarker(const std::string& address) {
    const auto path = in_runtime_folder(MARKER_NAME);
    if (!path) return;
    // Made whole and locked under a name of its own, then linked into
    // place, which fails while another marker is there: no finder ever
    // meets a marker half written or not yet locked.
    const std::filesystem::path made = path->string() + "." + std::to_string(::getpid());
    ::unlink(made.c_str());
    auto handle = std::make_unique<Handle>(
        *path, ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE));
    if (!handle->fd.valid()) return;
    const bool ready = ::flock(handle->fd.get(), LOCK_EX | LOCK_NB) == 0 && write_all(handle->fd.get(), address + "\n");
    bool linked = ready && ::link(made.c_str(), path->c_str()) == 0;
    if (ready && !linked && errno == EEXIST && remove_left_marker(*path))
        linked = ::link(made.c_str(), path->c_str()) == 0;
    ::unlink(made.c_str());
    if (linked) handle_ = std::move(handle);
}

PageMarker::~PageMarker() {
    if (!handle_) return;
    if (same_file(handle_->fd.get(), handle_->path)) ::unlink(handle_->path.c_str());
    if (const auto reopen = in_runtime_folder(REOPEN_NAME)) ::unlink(reopen->c_str());
}

bool PageMarker::reopen_asked() {
    if (!handle_) return false;
    const auto reopen = in_runtime_folder(REOPEN_NAME);
    return reopen && ::unlink(reopen->c_str()) == 0;
}

std::optional<std::string> live_page_address() {
    const auto path = in_runtime_folder(MARKER_NAME);
    if (!path) return std::nullopt;
    const Descriptor marker(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!marker.valid() || !is_private_file(marker.get())) return std::nullopt;
    // Its server holds the lock while it lives.
    if (::flock(marker.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return std::nullopt;
    char text[MAX_MARKER_BYTES];
    const ssize_t got = ::read(marker.get(), text, sizeof text);
    if (got <= 0) return std::nullopt;
    const std::string address(text, static_cast<std::size_t>(got));
    const std::size_t end = address.find('\n');
    if (end == std::string::npos || !address.starts_with("http://127.0.0.1:")) return std::nullopt;
    return address.substr(0, end);
}

bool ask_to_reopen(int wait_ms) {
    const auto reopen = in_runtime_folder(REOPEN_NAME);
    if (!reopen) return false;
    std::error_code ignored;
    if (!write_private_file(*reopen, "") && !std::filesystem::exists(*reopen, ignored)) return false;
    // The server takes the request within a turn of its loop.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
         std::chrono::steady_clock::now() < end;) {
        if (!std::filesystem::exists(*reopen, ignored)) return true;
        std::this_thread::sleep_for(REOPEN_CHECK_INTERVAL);
    }
    // Not taken: no request is left for a server that wakes up later.
    return !std::filesystem::remove(*reopen, ignored);
}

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
    const bool written = write_all(fd, text);
    const bool whole = ::close(fd) == 0 && written;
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
