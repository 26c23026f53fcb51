#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/input_file.hpp"

namespace vorla {

// Asked with no access to the data; what the name reaches answers for
// itself.
bool names_a_character_device(const std::string& path) {
    const HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type == FILE_TYPE_CHAR;
}

bool reads_a_character_device(std::FILE* stream) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR;
}

// In text mode the C runtime would drop every CR and end the input at the
// first Ctrl+Z.
std::FILE* standard_input_as_bytes() {
    _setmode(_fileno(stdin), _O_BINARY);
    return stdin;
}

}  // namespace vorla
