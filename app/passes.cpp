#include "app/passes.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "common/fatal.hpp"
#include "common/interrupt.hpp"
#include "common/output_file.hpp"
#include "image/hex_writer.hpp"

namespace vorla {

namespace {

constexpr int WRITE_PAGE_PAUSE_MS = 3;
constexpr const char* PARTIAL_SUFFIX = ".partial";

std::span<const std::uint8_t, PAGE_SIZE> page_at(const FlashImage& image, int address) {
    return std::span<const std::uint8_t, PAGE_SIZE>(image.data() + address, PAGE_SIZE);
}

void write_page_if_used(BootLink& link, const FlashImage& image, const AddressedBytes& addressed, int address,
                        const Reporter& reporter) {
    if (!is_page_used(image, addressed, address)) return;
    reporter.write_reply(write_page(link, address, page_at(image, address)));
    pause_milliseconds(WRITE_PAGE_PAUSE_MS);
    reporter.page_written(address);
}

int verify_page_if_used(BootLink& link, const FlashImage& image, const AddressedBytes& addressed, int address,
                        const Reporter& reporter) {
    if (!is_page_used(image, addressed, address)) return 0;
    std::array<std::uint8_t, PAGE_SIZE> received{};
    const int arrived = read_page(link, address, received);
    if (arrived < PAGE_SIZE) reporter.read_timed_out();
    int errors = 0;
    for (int i = 0; i < arrived; ++i) {
        if (image[address + i] == received[i]) continue;
        ++errors;
        reporter.verify_difference(address + i, image[address + i], received[i]);
    }
    // Bytes that never arrived cannot match: they count, without a value.
    if (arrived < PAGE_SIZE) {
        errors += PAGE_SIZE - arrived;
        reporter.bytes_not_read(address + arrived, address + PAGE_SIZE - 1);
    }
    reporter.page_verified(address);
    return errors;
}

// Every chip this tool or our firmware has been on starts with the bootloader
// jump, or with the erased word while it holds only a freshly burnt
// bootloader. Anything else came from something other than the bootloader,
// such as an application talking on the line.
void note_first_word(std::uint16_t word, ReadBackResult& result) {
    if (!can_start_flash(word)) result.foreign_first_word = word;
}

[[noreturn]] void fail_write(const std::string& path) {
    throw Fatal(Stream::out, format_text("Fatal: can't write file:%s\n", path.c_str()));
}

}  // namespace

void write_pass(BootLink& link, const FlashImage& image, const AddressedBytes& addressed, FlashRange range,
                const Reporter& reporter) {
    for (int address = range.start; address < range.end; address += PAGE_SIZE)
        write_page_if_used(link, image, addressed, address, reporter);
}

int verify_pass(BootLink& link, const FlashImage& image, const AddressedBytes& addressed, FlashRange range,
                const Reporter& reporter) {
    reporter.verify_started();
    int errors = 0;
    for (int address = range.start; address < range.end; address += PAGE_SIZE)
        errors += verify_page_if_used(link, image, addressed, address, reporter);
    return errors;
}

ReadBackResult read_back_pass(BootLink& link, FlashImage& image, FlashRange range, const std::string& path,
                              const Reporter& reporter) {
    reporter.reading_started();
    OutputFile file(path);
    if (!file.is_open()) throw Fatal(Stream::out, format_text("Fatal: can't create file:%s\n", path.c_str()));
    const std::string partial = path + PARTIAL_SUFFIX;
    bool written = file.write(HEX_FIRST_LINE);
    ReadBackResult result;
    result.existed = file.existed();
    try {
        // Handed on page by page so that a full disk stops the read at once
        // rather than after every page of the range.
        for (int address = range.start; written && address < range.end; address += PAGE_SIZE) {
            reporter.reading_page(address);
            // Only bytes the device sent may reach the file.
            std::fill_n(image.begin() + address, PAGE_SIZE, ERASED_BYTE);
            const std::span<std::uint8_t, PAGE_SIZE> page(image.data() + address, PAGE_SIZE);
            const int arrived = read_page(link, address, page);
            if (arrived < PAGE_SIZE) {
                reporter.read_timed_out();
                ++result.unread_pages;
            }
            if (address == 0 && arrived >= 2) note_first_word(word_at(image, 0), result);
            written = file.write(hex_data_records(image, address, PAGE_SIZE)) && file.hand_on();
        }
    } catch (const Fatal& lost) {
        // An interrupt that a lost port overtook keeps nothing, as any other.
        throw_if_interrupted();
        // The port went away: keep what was read, and say where.
        if (!file.keeps_old_contents()) throw;
        file.write(HEX_LAST_LINE);
        if (!file.finish_as(partial)) throw;
        throw Fatal(lost.stream, lost.what() + partial_note(path, partial, result.existed), lost.status);
    }
    if (!written) fail_write(path);
    written = file.write(HEX_LAST_LINE);
    if ((result.unread_pages > 0 || result.foreign_first_word) && file.keeps_old_contents()) result.partial = partial;
    // A full disk often shows only when the buffered data is flushed at close.
    const bool finished = result.partial ? file.finish_as(*result.partial) : file.finish();
    if (!written || !finished) fail_write(result.partial.value_or(path));
    return result;
}

}  // namespace vorla
