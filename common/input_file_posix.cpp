#include <sys/stat.h>

#include "common/input_file.hpp"

namespace vorla {

// stat, not open: opening a serial port raises its modem lines, which
// resets a board with the auto-reset circuit.
bool names_a_character_device(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
}

bool reads_a_character_device(std::FILE* stream) {
    struct stat status {};
    return ::fstat(::fileno(stream), &status) == 0 && S_ISCHR(status.st_mode);
}

std::FILE* standard_input_as_bytes() { return stdin; }

}  // namespace vorla
