#include "common/file_system.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace vorla {

namespace {

constexpr char TEMPORARY_PREFIX[] = "vfl";
constexpr unsigned TEMPORARY_NAME_ATTEMPTS = 100;
constexpr std::size_t TEMPORARY_NAME_SIZE = 32;  // a backslash, the prefix, 8 hex digits, ".tmp"

// The wide form of a path as the program got it (in the active code
// page): the wide calls take paths beyond MAX_PATH where the manifest
// declares long paths, and Wine's narrow calls take none.
std::wstring wide(const std::string& path) {
    const int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    if (size <= 0) return {};
    std::wstring converted(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, converted.data(), size);
    converted.resize(static_cast<std::size_t>(size - 1));
    return converted;
}

std::string folder_of(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

}  // namespace

// Device names such as NUL and CON exist in every folder without a file
// behind them; only the handle's type tells.
bool names_a_special_file(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
    const HANDLE handle = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type != FILE_TYPE_DISK;
}

namespace {

// The identity of the file behind an open handle; none for a console or pipe.
std::optional<BY_HANDLE_FILE_INFORMATION> file_information(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &information) == 0) return std::nullopt;
    return information;
}

std::optional<BY_HANDLE_FILE_INFORMATION> file_information(const std::string& path) {
    const HANDLE handle = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    const auto information = file_information(handle);
    CloseHandle(handle);
    return information;
}

}  // namespace

bool has_other_names(const std::string& path) {
    const auto information = file_information(path);
    return information && information->nNumberOfLinks > 1;
}

bool names_the_stream(const std::string& path, std::FILE* stream) {
    const auto named = file_information(path);
    const auto output = file_information(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
    return named && output && named->dwVolumeSerialNumber == output->dwVolumeSerialNumber &&
           named->nFileIndexHigh == output->nFileIndexHigh && named->nFileIndexLow == output->nFileIndexLow;
}

// Windows has no names for a process's descriptors.
FileOwner write_through_own_descriptor(const std::string&) { return nullptr; }

// A new file under a name no other file has (CREATE_NEW refuses one that
// exists), in a folder of any length: GetTempFileNameA takes none longer
// than MAX_PATH less 14, which the manifest's long paths go beyond. The
// folder's own inheritance decides its permissions, as it would for the
// file itself.
TemporaryFile create_temporary_beside(const std::string& final_path) {
    const std::string folder = folder_of(final_path);
    const unsigned long long seed = GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
    for (unsigned attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        std::array<char, TEMPORARY_NAME_SIZE> unique{};
        std::snprintf(unique.data(), unique.size(), "\\%s%08llx.tmp", TEMPORARY_PREFIX,
                      (seed + attempt) & 0xFFFFFFFFull);
        const std::string name = folder + unique.data();
        const HANDLE handle =
            CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return {};
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0) CloseHandle(handle);
        FileOwner stream(fd < 0 ? nullptr : _fdopen(fd, "wb"));
        if (!stream) {
            if (fd >= 0) _close(fd);
            std::remove(name.c_str());
            return {};
        }
        return {std::move(stream), name};
    }
    return {};
}

bool flush_to_disk(std::FILE* file) { return std::fflush(file) == 0 && _commit(_fileno(file)) == 0; }

bool close_durably(FileOwner file) {
    const bool synced = flush_to_disk(file.get());
    return std::fclose(file.release()) == 0 && synced;
}

bool set_file_length(std::FILE* file, std::uint64_t length) {
    return _chsize_s(_fileno(file), static_cast<__int64>(length)) == 0;
}

// MoveFileEx replaces in one step on the same volume; write-through returns
// only once the move is on the disk.
bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace vorla
