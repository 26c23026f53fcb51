#include "app/passes.hpp"

#include <algorithm>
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

void write_one_page(BootLink& link, const PageBytes& page, int address, const Reporter& reporter) {
    reporter.write_reply(write_page(link, address, page));
    pause_milliseconds(WRITE_PAGE_PAUSE_MS);
    reporter.page_written(address);
}

int verify_one_page(BootLink& link, const PageBytes& expected, int address, const Reporter& reporter) {
    PageBytes received{};
    const PageReply reply = read_page(link, address, received);
    if (reply.disturbed) reporter.reply_disturbed(address);
    // Bytes two reads did not agree on are not compared: none arrived.
    const int arrived = reply.disturbed ? 0 : reply.arrived;
    if (reply.arrived < PAGE_SIZE) reporter.read_timed_out();
    int errors = 0;
    for (int i = 0; i < arrived; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (expected[at] == received[at]) continue;
        ++errors;
        reporter.verify_difference(address + i, expected[at], received[at]);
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

ChipPages read_chip_pages(BootLink& link, const std::vector<int>& pages) {
    ChipPages chip;
    for (const int address : pages) {
        PageBytes& page = chip[address];
        const PageReply reply = read_page(link, address, page);
        if (reply.arrived < PAGE_SIZE || reply.disturbed)
            throw Fatal(Stream::out, format_text("Fatal: page %04x of the chip did not answer, and the write needs "
                                                 "it first: nothing was written\n",
                                                 address));
    }
    return chip;
}

PlanOutcome carry_out(BootLink& link, const WritePlan& plan, const Reporter& reporter) {
    PlanOutcome outcome;
    for (const Step& step : plan) {
        switch (step.kind) {
            case StepKind::write:
                write_one_page(link, step.bytes, step.address, reporter);
                break;
            case StepKind::verify_begins:
                reporter.verify_started();
                break;
            case StepKind::verify:
                outcome.errors += verify_one_page(link, step.bytes, step.address, reporter);
                break;
            case StepKind::only_if_verified:
                if (outcome.errors == 0) break;
                outcome.held_back = true;
                return outcome;
        }
    }
    return outcome;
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
            const PageReply reply = read_page(link, address, page);
            if (reply.disturbed) {
                reporter.reply_disturbed(address);
                std::fill(page.begin(), page.end(), ERASED_BYTE);
            }
            const int arrived = reply.disturbed ? 0 : reply.arrived;
            if (reply.arrived < PAGE_SIZE) reporter.read_timed_out();
            if (arrived < PAGE_SIZE) ++result.unread_pages;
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
