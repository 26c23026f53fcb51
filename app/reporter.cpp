#include "app/reporter.hpp"

namespace vorla {

std::string partial_note(const std::string& path, const std::string& partial, bool existed) {
    return format_text("%s %s; what was read is in %s\n", path.c_str(), kept_file_state(existed), partial.c_str());
}

std::string no_answer_message(int frames) {
    return format_text(
        "Fatal: no answer from the board: not a byte came back for the first %d frames.\n"
        "Check the port (-c, -p), the rate (-b, the bootloader's own), that the board is in its bootloader, and -R "
        "for a board with the auto-reset circuit.\n",
        frames);
}

const char* kept_file_state(bool existed) { return existed ? "was left as it was" : "was not written"; }

}  // namespace vorla
