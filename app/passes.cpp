#include "app/passes.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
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

void write_one_page(BootLink& link, std::span<const std::uint8_t, PAGE_SIZE> page, int address,
                    const Reporter& reporter) {
    reporter.write_reply(write_page(link, address, page));
    pause_milliseconds(WRITE_PAGE_PAUSE_MS);
    reporter.page_written(address);
}

void write_page_if_used(BootLink& link, const FlashImage& image, const AddressedBytes& addressed, int address,
                        const Reporter& reporter) {
    if (!is_page_used(image, addressed, address)) return;
    write_one_page(link, page_at(image, address), address, reporter);
}

bool in_range(FlashRange range, int address) { return address >= range.start && address < range.end; }

// The page that holds the application's reset jump, when this pass writes it.
std::optional<int> written_slot_page(const FlashImage& image, const AddressedBytes& addressed, FlashRange range) {
    const int page = page_start(APP_VECTOR_SLOT);
    if (!in_range(range, page) || !is_page_used(image, addressed, page)) return std::nullopt;
    return page;
}

// A page of the image with one word replaced, for the frames that hold a
// page in a state of its own for a while.
std::array<std::uint8_t, PAGE_SIZE> page_with_word(const FlashImage& image, int page, int address, std::uint16_t word) {
    FlashImage changed = image;
    put_word(changed, address, word);
    std::array<std::uint8_t, PAGE_SIZE> bytes;
    std::copy_n(changed.begin() + page, PAGE_SIZE, bytes.begin());
    return bytes;
}

// While page 0 is reprogrammed it is erased for a few milliseconds, the jump
// into the bootloader at word 0 with it, and a reset then runs through its
// erased words into the first word of the next page: the old application's
// code. So before page 0, that page goes out once with a jump into the
// bootloader as its first word; its own contents follow in address order.
constexpr int GUARD_PAGE = PAGE_SIZE;

bool page_zero_needs_a_guard(const FlashImage& image, const AddressedBytes& addressed, FlashRange range) {
    return in_range(range, 0) && in_range(range, GUARD_PAGE) && is_page_used(image, addressed, 0) &&
           is_page_used(image, addressed, GUARD_PAGE);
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
    // Written in address order, the slot's page would come last, and a write
    // cut short before it would leave the previous application's reset jump
    // in the slot: every reset would then start that application's entry
    // code over pages that are part new, part old. Erasing the slot first
    // keeps the chip in its bootloader until the last page is in.
    const std::optional<int> slot = written_slot_page(image, addressed, range);
    if (slot) write_one_page(link, page_with_word(image, *slot, APP_VECTOR_SLOT, ERASED_WORD), *slot, reporter);
    if (page_zero_needs_a_guard(image, addressed, range)) {
        const std::uint16_t guard = jump_to_bootloader_from(GUARD_PAGE);
        write_one_page(link, page_with_word(image, GUARD_PAGE, GUARD_PAGE, guard), GUARD_PAGE, reporter);
    }
    for (int address = range.start; address < range.end; address += PAGE_SIZE)
        if (address != slot) write_page_if_used(link, image, addressed, address, reporter);
    if (slot) write_one_page(link, page_at(image, *slot), *slot, reporter);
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
