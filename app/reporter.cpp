#include "app/reporter.hpp"

#include <cctype>

#include "link/protocol.hpp"

namespace vorla {

namespace {

constexpr char CHECK_THE_LINK[] =
    "Check the port (-c, -p), the rate (-b, the bootloader's own), that the board is in its bootloader, and -R "
    "for a board with the auto-reset circuit.\n";
constexpr char RESET_INTO_THE_BOOTLOADER[] =
    "Reset the board into its bootloader (-R for a board with the auto-reset circuit, or its reset button just "
    "before the run) and run again.\n";

// Bytes as hex and, between quotes, as the text they may be.
std::string shown_bytes(std::span<const std::uint8_t> bytes) {
    std::string hex;
    std::string text;
    for (const std::uint8_t byte : bytes) {
        hex += format_text("%s%02x", hex.empty() ? "" : " ", byte);
        text += std::isprint(byte) != 0 ? static_cast<char>(byte) : '.';
    }
    return hex + " (\"" + text + "\")";
}

}  // namespace

std::string partial_note(const std::string& path, const std::string& partial, bool existed) {
    return format_text("%s %s; what was read is in %s\n", path.c_str(), kept_file_state(existed), partial.c_str());
}

std::string no_answer_message(int frames) {
    return format_text("Fatal: no answer from the board: not a byte came back for the first %d frames.\n", frames) +
           CHECK_THE_LINK;
}

std::string went_quiet_message(int frames, bool flash_written) {
    std::string message = format_text(
        "Fatal: the board stopped answering: not a byte came back for %d frames in a row after it had answered.\n"
        "Check the cable and the board's power, and that nothing reset the board or took the port; then run "
        "again.\n",
        frames);
    if (flash_written) message += "Pages were sent to be written before it stopped: flash again.\n";
    return message;
}

std::string not_the_bootloader_message(const char* what, std::span<const std::uint8_t> bytes) {
    return format_text(
               "Fatal: the board seems to be running its application, not its bootloader: it answered %s "
               "with %s, which no bootloader sends.\n",
               what, shown_bytes(bytes).c_str()) +
           RESET_INTO_THE_BOOTLOADER;
}

std::string start_failure_message(std::optional<std::uint8_t> reply) {
    if (!reply)
        return std::string(
                   "Start Error. the board did not answer the run command: the application was not started, "
                   "as far as the tool can tell.\n") +
               CHECK_THE_LINK;
    if (*reply == RUN_NO_APPLICATION)
        return "Start Error. the bootloader has no application to start (the word at 06be is no jump): the "
               "application was not started. Flash one first.\n";
    if (*reply == RUN_STARTED) return "";
    const std::uint8_t byte = *reply;
    return not_the_bootloader_message("the run command", std::span(&byte, 1));
}

const char* kept_file_state(bool existed) { return existed ? "was left as it was" : "was not written"; }

}  // namespace vorla
