#include "app/passes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

#include "common/fatal.hpp"
#include "common/output_file.hpp"
#include "image/hex_writer.hpp"

namespace vorla {

namespace {

constexpr int WRITE_PAGE_PAUSE_MS = 3;
constexpr int SLOT_PAGE = APP_VECTOR_SLOT / PAGE_SIZE * PAGE_SIZE;  // the page the moved jump lies in
constexpr const char* PARTIAL_SUFFIX = ".partial";

void write_one_page(BootLink& link, const PageBytes& page, int address, Reporter& reporter) {
    reporter.report(WriteReply{write_page(link, address, page)});
    keep_fixed_pause(link, WRITE_PAGE_PAUSE_MS);
    reporter.report(PageDone{Pass::write, address});
}

// Until a run has written a page, page 0 holds what the chip had, and every
// chip answering through its bootloader starts with the bootloader's jump
// or the erased word: anything else is an application talking on the line,
// and the verify would count its text as differences of a chip it never read.
void refuse_foreign_first_word(const BootLink& link, int address, const PageBytes& received, int arrived) {
    if (address != 0 || arrived < WORD_SIZE || link.flash_written) return;
    if (can_start_flash(static_cast<std::uint16_t>(received[0] | received[1] << 8))) return;
    throw Fatal(Failure{.kind = FailureKind::not_the_bootloader_at_verify, .bytes = {received[0], received[1]}});
}

// A verified page's differing bytes (those that never arrived included),
// and, for the slot's page, whether the slot's word read back as sent.
struct PageCheck {
    int errors = 0;
    bool slot_as_sent = false;
};

bool slot_as_sent(const Step& step, const PageBytes& received, int arrived) {
    const int offset = APP_VECTOR_SLOT - step.address;
    if (offset < 0 || offset + WORD_SIZE > arrived) return false;
    const auto at = static_cast<std::size_t>(offset);
    return std::equal(received.begin() + at, received.begin() + at + WORD_SIZE, step.bytes.begin() + at);
}

PageCheck verify_one_page(BootLink& link, const Step& step, Reporter& reporter) {
    const int address = step.address;
    PageBytes received{};
    const PageReply reply = read_page(link, address, received);
    if (reply.disturbed) reporter.report(ReplyDisturbed{address});
    // Bytes two reads did not agree on are not compared: none arrived.
    const int arrived = reply.disturbed ? 0 : reply.arrived;
    if (reply.arrived < PAGE_SIZE) reporter.report(ReadTimedOut{});
    refuse_foreign_first_word(link, address, received, arrived);
    int errors = 0;
    std::optional<int> first_missing;
    int last_missing = 0;
    for (int i = 0; i < PAGE_SIZE; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (!step.compared[at]) continue;
        if (i >= arrived) {
            // Bytes that never arrived cannot match: they count, without a
            // value.
            ++errors;
            if (!first_missing) first_missing = address + i;
            last_missing = address + i;
        } else if (step.bytes[at] != received[at]) {
            ++errors;
            reporter.report(VerifyDifference{address + i, step.bytes[at], received[at]});
        }
    }
    if (first_missing) reporter.report(BytesNotRead{*first_missing, last_missing});
    reporter.report(PageDone{Pass::verify, address});
    return {errors, address == SLOT_PAGE && slot_as_sent(step, received, arrived)};
}

// Every chip this tool or our firmware has been on starts with the bootloader
// jump, or with the erased word while it holds only a freshly burnt
// bootloader. Anything else came from something other than the bootloader,
// such as an application talking on the line.
void note_first_word(std::uint16_t word, ReadBackResult& result) {
    if (!can_start_flash(word)) result.foreign_first_word = word;
}

// What a read-back keeps of a line that never went quiet: the pages from
// this one on count as unread, except page 0, whose bytes as they came go
// to the partial file only and whose word 0, whatever it holds, shows that
// the answers were not the flash.
void stop_at_a_busy_line(FlashImage& image, int address, FlashRange range, ReadBackResult& result) {
    result.unread_pages += (range.end - address) / PAGE_SIZE;
    if (address == 0) {
        --result.unread_pages;
        result.foreign_first_word = word_at(image, 0);
    } else {
        std::fill_n(image.begin() + address, PAGE_SIZE, ERASED_BYTE);
    }
}

// The pass a step belongs to, if any: the plan's markers belong to none.
std::optional<Pass> pass_of(StepKind kind) {
    if (kind == StepKind::write) return Pass::write;
    if (kind == StepKind::verify) return Pass::verify;
    return std::nullopt;
}

// A pass is a run of steps of one kind; a plan may hold more than one of a
// kind (a patch's slot page goes out again after the rest verified).
int pages_in_pass(const WritePlan& plan, std::size_t first) {
    const auto end = std::find_if(plan.begin() + static_cast<std::ptrdiff_t>(first), plan.end(),
                                  [&](const Step& step) { return step.kind != plan[first].kind; });
    return static_cast<int>(end - plan.begin()) - static_cast<int>(first);
}

// The pass under way, timed from its first page to its end.
class PassUnderWay {
public:
    explicit PassUnderWay(Reporter& reporter) : reporter_(reporter) {}

    void begin(Pass pass, int pages) {
        end();
        pass_ = pass;
        running_ = true;
        started_ = std::chrono::steady_clock::now();
        reporter_.report(PassStarted{pass, pages});
    }

    void end() {
        if (!running_) return;
        running_ = false;
        reporter_.report(PassEnded{pass_, std::chrono::steady_clock::now() - started_});
    }

    bool is(Pass pass) const { return running_ && pass_ == pass; }

private:
    Reporter& reporter_;
    Pass pass_ = Pass::write;
    bool running_ = false;
    std::chrono::steady_clock::time_point started_;
};

// A chip answering through its bootloader gives the bootloader's own code
// for the bootloader's first page; erased there, the answers came from
// something else, such as an application that sends 0xFF to whatever it is
// told. `in_image`: the range read that page already. A page that did not
// arrive in full proves nothing either way.
bool bootloader_reads_erased(BootLink& link, const FlashImage& image, bool in_image) {
    if (in_image) return is_blank(image, APP_END, PAGE_SIZE);
    PageBytes page{};
    const PageReply reply = read_page(link, APP_END, page);
    if (reply.disturbed || reply.arrived < PAGE_SIZE) return false;
    return std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

// A read-back the line ended part-way: what was read goes beside the file,
// which stays as it was, and `failure` says so. Throws `failure` as it is
// when nothing could be kept.
[[noreturn]] void keep_what_was_read(OutputFile& file, const std::string& path, const std::string& partial,
                                     bool existed, const Fatal& failure) {
    if (!file.keeps_old_contents()) throw failure;
    file.write(HEX_LAST_LINE);
    if (!file.finish_as(partial)) throw failure;
    Failure kept = failure.failure;
    kept.file = path;
    kept.partial = partial;
    kept.existed = existed;
    throw Fatal(kept, failure.status);
}

}  // namespace

void choose_pacing(BootLink& link, const PacingRequest& request, Reporter& reporter) {
    if (request.fixed_pauses) return reporter.report(PacingChosen{false, PacingCause::forced, std::nullopt});
    const std::optional<int> rate = identify_bootloader(link, known_bootloaders());
    reporter.report(PacingChosen{rate.has_value(), rate ? PacingCause::identified : PacingCause::not_identified, rate});
}

ChipPages read_chip_pages(BootLink& link, const WriteRequest& request) {
    ChipPages chip;
    while (const std::optional<PageToRead> next = next_page_to_read(request, chip)) {
        PageBytes page{};
        const PageReply reply = read_page(link, next->address, page);
        const bool whole = reply.arrived == PAGE_SIZE && !reply.disturbed;
        if (!whole && next->needed)
            throw Fatal(Failure{.kind = FailureKind::page_not_answered, .address = next->address});
        // A page only compared that did not arrive whole is written unread.
        chip[next->address] = whole ? std::optional<PageBytes>(page) : std::nullopt;
    }
    return chip;
}

PlanOutcome carry_out(BootLink& link, const WritePlan& plan, Reporter& reporter) {
    PlanOutcome outcome;
    PassUnderWay under_way(reporter);
    for (std::size_t position = 0; position < plan.size(); ++position) {
        const Step& step = plan[position];
        const std::optional<Pass> pass = pass_of(step.kind);
        if (!pass) {
            under_way.end();
        } else if (!under_way.is(*pass)) {
            under_way.begin(*pass, pages_in_pass(plan, position));
        }
        switch (step.kind) {
            case StepKind::write:
                write_one_page(link, step.bytes, step.address, reporter);
                break;
            case StepKind::verify_begins:
                reporter.report(VerifyStarted{});
                break;
            case StepKind::verify: {
                const PageCheck check = verify_one_page(link, step, reporter);
                const int errors = check.errors;
                outcome.errors += errors;
                if (errors > 0 && step.address >= APP_END && !outcome.bootloader_area_differs)
                    outcome.bootloader_area_differs = step.address;
                outcome.slot_erased = outcome.slot_erased || check.slot_as_sent;
                break;
            }
            case StepKind::only_if_verified:
                if (outcome.errors == 0) break;
                outcome.held_back = true;
                return outcome;
        }
    }
    under_way.end();
    return outcome;
}

ReadBackResult read_back_pass(BootLink& link, FlashImage& image, FlashRange range, const std::string& path,
                              const PacingRequest& pacing, Reporter& reporter) {
    PassUnderWay under_way(reporter);
    under_way.begin(Pass::read_back, (range.end - range.start) / PAGE_SIZE);
    OutputFile file(path);
    if (!file.is_open()) throw Fatal(Failure{.kind = FailureKind::file_not_created, .file = path});
    const std::string partial = path + PARTIAL_SUFFIX;
    bool written = file.write(HEX_FIRST_LINE);
    ReadBackResult result;
    result.existed = file.existed();
    bool bootloader_page_arrived = false;  // the range read it in full
    bool line_busy = false;
    try {
        // Only once the file is there: a file that cannot be made costs no
        // frame.
        choose_pacing(link, pacing, reporter);
        // Handed on page by page so that a full disk stops the read at once
        // rather than after every page of the range.
        for (int address = range.start; written && address < range.end; address += PAGE_SIZE) {
            reporter.report(PageStarted{Pass::read_back, address});
            // Only bytes the device sent may reach the file.
            std::fill_n(image.begin() + address, PAGE_SIZE, ERASED_BYTE);
            const std::span<std::uint8_t, PAGE_SIZE> page(image.data() + address, PAGE_SIZE);
            const PageReply reply = read_page(link, address, page);
            line_busy = reply.line_busy;
            if (line_busy) {
                // Not noise but a sender that never stops: the answers are
                // not the flash, and the rest would take minutes to refuse.
                stop_at_a_busy_line(image, address, range, result);
                written = file.write(hex_data_records(image, address, PAGE_SIZE)) && file.hand_on();
                reporter.report(PageDone{Pass::read_back, address});
                break;
            }
            if (reply.disturbed) {
                reporter.report(ReplyDisturbed{address});
                std::fill(page.begin(), page.end(), ERASED_BYTE);
            }
            const int arrived = reply.disturbed ? 0 : reply.arrived;
            if (reply.arrived < PAGE_SIZE) reporter.report(ReadTimedOut{});
            if (arrived < PAGE_SIZE) ++result.unread_pages;
            if (address == 0 && arrived >= 2) note_first_word(word_at(image, 0), result);
            if (address == APP_END) bootloader_page_arrived = arrived == PAGE_SIZE;
            written = file.write(hex_data_records(image, address, PAGE_SIZE)) && file.hand_on();
            reporter.report(PageDone{Pass::read_back, address});
        }
        const bool in_range = range.start <= APP_END && APP_END < range.end;
        if (written && !line_busy && (!in_range || bootloader_page_arrived) &&
            bootloader_reads_erased(link, image, in_range))
            result.foreign_first_word = word_at(image, 0);
    } catch (const Fatal& lost) {
        // An interrupt that a lost port overtook keeps nothing, as any other.
        link.line.interrupt_point();
        // The port went away: keep what was read, and say where.
        keep_what_was_read(file, path, partial, result.existed, lost);
    } catch (const WentQuiet& quiet) {
        keep_what_was_read(file, path, partial, result.existed,
                           Fatal(Failure{.kind = FailureKind::went_quiet, .frames = quiet.frames}));
    }
    if (!written) {
        // The disk took no more: the pages after are unread, and what the
        // read saw so far is still said.
        result.unwritten = path;
        return result;
    }
    under_way.end();
    written = file.write(HEX_LAST_LINE);
    if ((result.unread_pages > 0 || result.foreign_first_word) && file.keeps_old_contents()) result.partial = partial;
    // A full disk often shows only when the buffered data is flushed at close.
    const bool finished = result.partial ? file.finish_as(*result.partial) : file.finish();
    if (!written || !finished) result.unwritten = result.partial.value_or(path);
    return result;
}

}  // namespace vorla
