#include "common/file_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace vorla {

namespace {

constexpr char UNIQUE_SUFFIX[] = ".XXXXXX";  // mkstemp fills in the X's
constexpr mode_t NEW_FILE_MODE = 0666;       // what fopen creates, less the umask

// mkstemp creates 0600; a backup should be as readable as fopen would have
// made it, or as the file it replaces.
mode_t mode_for(const std::string& final_path) {
    struct stat existing {};
    if (::stat(final_path.c_str(), &existing) == 0) return existing.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return NEW_FILE_MODE & ~mask;
}

}  // namespace

bool names_a_special_file(const std::string& path) {
    struct stat existing {};
    return ::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode);
}

TemporaryFile create_temporary_beside(const std::string& final_path) {
    std::string name = final_path + UNIQUE_SUFFIX;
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

bool close_durably(FileOwner file) {
    const bool synced = std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
    return std::fclose(file.release()) == 0 && synced;
}

bool replace_file(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace vorla
