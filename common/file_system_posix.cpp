#include "common/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

namespace vorla {

namespace {

constexpr char UNIQUE_SUFFIX[] = ".XXXXXX";  // mkstemp fills in the X's
constexpr mode_t NEW_FILE_MODE = 0666;       // what fopen creates, less the umask
constexpr long FALLBACK_NAME_MAX = 255;      // where the folder does not say
constexpr std::pair<const char*, int> STANDARD_STREAM_NAMES[] = {
    {"/dev/stdin", STDIN_FILENO}, {"/dev/stdout", STDOUT_FILENO}, {"/dev/stderr", STDERR_FILENO}};
// The folders whose entries are the process's descriptors by number.
constexpr const char* DESCRIPTOR_FOLDERS[] = {"/dev/fd/", "/proc/self/fd/"};

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The temporary file's name: the final name and a unique suffix, with the
// final name cut short (never inside a UTF-8 character) where the two would
// be longer than the folder's limit.
std::string temporary_name_beside(const std::string& final_path) {
    const std::size_t slash = final_path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::string folder = name_start == 0 ? "." : final_path.substr(0, name_start);
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = FALLBACK_NAME_MAX;
    const std::size_t room = static_cast<std::size_t>(limit) - (sizeof UNIQUE_SUFFIX - 1);
    std::size_t name_end = final_path.size();
    if (name_end - name_start > room) {
        name_end = name_start + room;
        while (name_end > name_start && is_utf8_continuation(final_path[name_end])) --name_end;
    }
    return final_path.substr(0, name_end) + UNIQUE_SUFFIX;
}

// The descriptor number a name of the process's own descriptors spells out,
// or -1; what the name leads to does not matter.
int descriptor_number_in(const std::string& name) {
    for (const auto& [standard_name, fd] : STANDARD_STREAM_NAMES)
        if (name == standard_name) return fd;
    for (const char* folder : DESCRIPTOR_FOLDERS) {
        const std::string_view prefix(folder);
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        int fd = 0;
        const char* digits = name.c_str() + prefix.size();
        const auto [end, error] = std::from_chars(digits, name.c_str() + name.size(), fd);
        if (error == std::errc() && *end == '\0') return fd;
    }
    return -1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// mkstemp creates 0600; a backup should be as readable as fopen would have
// made it, or as the file it replaces.
mode_t mode_for(const std::string& final_path) {
    struct stat existing {};
    if (::stat(final_path.c_str(), &existing) == 0) return existing.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return NEW_FILE_MODE & ~mask;
}

// fsync hands the data to the disk, which on macOS may keep it in its cache
// through a power cut; F_FULLFSYNC (where defined) flushes that too. File
// systems without it (network shares) answer with an error: fsync then.
bool sync_to_disk(int fd) {
#if defined(F_FULLFSYNC)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    return ::fsync(fd) == 0;
}

}  // namespace

bool names_a_special_file(const std::string& path) {
    struct stat existing {};
    return ::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode);
}

bool has_other_names(const std::string& path) {
    struct stat existing {};
    return ::stat(path.c_str(), &existing) == 0 && existing.st_nlink > 1;
}

FileOwner write_through_own_descriptor(const std::string& name) {
    const int fd = descriptor_number_in(name);
    const int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    FileOwner stream(::fdopen(copy, "wb"));
    if (!stream) ::close(copy);
    return stream;
}

bool names_the_stream(const std::string& path, std::FILE* stream) {
    struct stat named {};
    struct stat written {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(::fileno(stream), &written) == 0 && same_file(named, written);
}

TemporaryFile create_temporary_beside(const std::string& final_path) {
    std::string name = temporary_name_beside(final_path);
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return {};
    name = pattern.data();
    ::fchmod(fd, mode_for(final_path));
    FileOwner stream(::fdopen(fd, "wb"));
    if (!stream) {
        ::close(fd);
        std::remove(name.c_str());
        return {};
    }
    return {std::move(stream), name};
}

bool flush_to_disk(std::FILE* file) { return std::fflush(file) == 0 && sync_to_disk(::fileno(file)); }

bool close_durably(FileOwner file) {
    const bool synced = flush_to_disk(file.get());
    return std::fclose(file.release()) == 0 && synced;
}

bool set_file_length(std::FILE* file, std::uint64_t length) {
    return ::ftruncate(::fileno(file), static_cast<off_t>(length)) == 0;
}

bool replace_file(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace vorla
