#pragma once
// Everything the tool tells its user, in one place: each line as scripts
// have always seen it, on its stream, flushed where a user must see it at
// once (progress lines; see common/console.hpp).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/console.hpp"
#include "common/fatal.hpp"

namespace vorla {

class Reporter {
public:
    explicit Reporter(const Console& console) : console_(console) {}

    void usage() const;
    void ignored_option(const std::string& argument) const;

    // Loading the application.
    void unsupported_record(int record_type) const;
    void data_beyond_flash(std::uint32_t first_address) const;
    void data_in_bootloader_area(int first_address, bool verify_only) const;

    // The write pass.
    void write_reply(std::optional<std::uint8_t> reply) const;
    void page_written(int address) const;

    // The verify pass.
    void verify_started() const;
    void verify_difference(int address, std::uint8_t written, std::uint8_t read) const;
    // Bytes of a page that never arrived: differences without a value.
    void bytes_not_read(int first_address, int last_address) const;
    void page_verified(int address) const;
    void verify_result(int errors) const;
    // The verify failed before the application's reset jump went out.
    void application_held_back() const;
    void application_not_started() const;

    // The read-back pass.
    void reading_started() const;
    void reading_page(int address) const;
    // `foreign_first_word`: word 0 as read, when it cannot start a chip's flash.
    // `existed`: whether the named file was there before the read.
    void read_result(int unread_pages, std::optional<std::uint16_t> foreign_first_word, const std::string& path,
                     const std::optional<std::string>& partial, bool existed) const;

    // A page whose read timed out, in the verify and read-back passes alike.
    void read_timed_out() const;
    // A page whose every read left a stray byte waiting, no two alike.
    void reply_disturbed(int address) const;
    // The first frames went unanswered, later ones were answered;
    // `reset_asked`: with -R.
    void answered_only_after_the_first_frames(bool reset_asked) const;

    // -R on a port whose driver refuses DTR and RTS.
    void modem_lines_refused() const;

    // The monitor: its bytes go out as they came, unbuffered and untranslated.
    void monitor_started() const;
    void monitored(std::span<const std::uint8_t> bytes) const;

    // How the run ended when it did not end by itself.
    void failure(const Fatal& fatal) const;
    void unexpected_failure(const char* what) const;

private:
    Console console_;
};

// The line that tells where what was read went, when the named file was
// kept; `existed` tells whether there was a file to keep.
std::string partial_note(const std::string& path, const std::string& partial, bool existed);

// The failure of a run whose board sent nothing for `frames` frames, with
// what to check.
std::string no_answer_message(int frames);

// What became of a file a read-back did not replace: "was left as it was",
// or "was not written" when there was none.
const char* kept_file_state(bool existed);

}  // namespace vorla
