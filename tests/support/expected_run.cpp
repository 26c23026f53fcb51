#include "support/expected_run.hpp"

#include <algorithm>
#include <iterator>

#include "app/write_plan.hpp"
#include "support/target.hpp"

namespace vorla::testing {

Flash host_image(const std::map<int, Bytes>& chunks) {
    Flash image(FLASH_SIZE, ERASED);
    for (const auto& [address, data] : chunks)
        for (std::size_t i = 0; i < data.size(); ++i)
            if (address + static_cast<int>(i) < FLASH_SIZE) image[address + i] = data[i];
    if (std::equal(std::begin(APP_JUMP), std::end(APP_JUMP), image.begin()))
        std::copy(std::begin(MOVED_APP_JUMP), std::end(MOVED_APP_JUMP), image.begin() + JUMP_CHECK_ADDRESS);
    std::copy(std::begin(BOOT_JUMP), std::end(BOOT_JUMP), image.begin());
    return image;
}

Flash with_page_written(Flash flash, const Flash& image, int page) {
    std::copy(image.begin() + page, image.begin() + page + PAGE, flash.begin() + page);
    return flash;
}

bool is_patch(const std::map<int, Bytes>& chunks) {
    for (const auto& [address, data] : chunks)
        if (address <= 1 && address + static_cast<int>(data.size()) > 0) return false;
    return true;
}

std::vector<int> patch_pages(const std::map<int, Bytes>& chunks) {
    std::vector<int> pages;
    for (const auto& [address, data] : chunks)
        for (int at = address; at < address + static_cast<int>(data.size()) && at < APPLICATION_END; ++at)
            if (pages.empty() || pages.back() != at / PAGE * PAGE) pages.push_back(at / PAGE * PAGE);
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

Flash patched(const Flash& chip, const std::map<int, Bytes>& chunks) {
    const int slot_page = MOVED_JUMP_ADDRESS / PAGE * PAGE;
    Flash after = chip;
    for (const int page : patch_pages(chunks))
        if (page != 0 && page != slot_page) std::fill_n(after.begin() + page, PAGE, ERASED);
    for (const auto& [address, data] : chunks)
        for (std::size_t i = 0; i < data.size(); ++i)
            if (address + static_cast<int>(i) < APPLICATION_END) after[address + i] = data[i];
    std::copy_n(chip.begin() + JUMP_CHECK_ADDRESS, std::size(MOVED_APP_JUMP), after.begin() + JUMP_CHECK_ADDRESS);
    return after;
}

Flash with_slot_erased(Flash image) {
    std::fill_n(image.begin() + JUMP_CHECK_ADDRESS, std::size(MOVED_APP_JUMP), ERASED);
    return image;
}

Flash with_guard(Flash image) {
    std::copy(std::begin(GUARD_JUMP), std::end(GUARD_JUMP), image.begin() + GUARD_ADDRESS);
    return image;
}

Flash programmed(const Flash& before, const Flash& image) {
    Flash after = before;
    for (int page : used_pages(image)) after = with_page_written(after, image, page);
    return after;
}

Flash default_device_flash() {
    SimulatedDevice device;
    return device.stop();
}

std::string ack_line(int reply) { return format("ACK=%x(%c)\n", static_cast<unsigned>(reply), reply); }

namespace {

constexpr int SLOT_PAGE = MOVED_JUMP_ADDRESS / PAGE * PAGE;

bool among(const std::vector<int>& pages, int page) {
    return std::find(pages.begin(), pages.end(), page) != pages.end();
}

// A file that uses exactly `pages`: with page 0 an application, whose
// moved reset jump is in the slot when the slot's page is among them;
// without it a patch onto a chip that holds no application.
struct FileOfPages {
    FlashImage image;
    AddressedBytes addressed;

    explicit FileOfPages(const std::vector<int>& pages) {
        reset_image(image);
        const bool patch = !among(pages, 0x0000);
        if (!patch) addressed.set(0).set(1);
        for (const int page : pages) {
            if (page == SLOT_PAGE && !patch) {
                std::copy(std::begin(MOVED_APP_JUMP), std::end(MOVED_APP_JUMP), image.begin() + JUMP_CHECK_ADDRESS);
            } else if (page != 0x0000) {
                // A byte that is not erased: the page differs from a blank chip's.
                image[page] = 0x00;
                addressed.set(static_cast<std::size_t>(page));
            }
        }
    }
    WriteRequest request() const { return WriteRequest{image, addressed, FlashRange{}, false}; }
};

// What the tool reads before writing such a file onto a chip whose
// application area is erased: the pages, in the order read.
struct ErasedChipReads {
    std::vector<int> order;
    ChipPages chip;

    explicit ErasedChipReads(const FileOfPages& file) {
        PageBytes erased;
        erased.fill(ERASED);
        while (const std::optional<PageToRead> next = next_page_to_read(file.request(), chip)) {
            order.push_back(next->address);
            chip[next->address] = erased;
        }
    }
};

// The tool's own plan (app/write_plan.hpp, which write_plan_test.cpp checks
// against the safety rules of support/write_safety.hpp) for such a file,
// onto such a chip. One model of the write order: the runs' expected lines
// follow the plan, and the rules judge the plan.
WritePlan tool_plan(const std::vector<int>& pages) {
    const FileOfPages file(pages);
    return plan_write(file.request(), ErasedChipReads(file).chip);
}

// The addresses of the plan's steps of `kind`, before its gate or after it.
std::vector<int> addresses(const WritePlan& plan, StepKind kind, bool after_the_gate) {
    std::vector<int> found;
    bool gate_passed = false;
    for (const Step& step : plan) {
        gate_passed = gate_passed || step.kind == StepKind::only_if_verified;
        if (step.kind == kind && gate_passed == after_the_gate) found.push_back(step.address);
    }
    return found;
}

}  // namespace

std::vector<int> read_first(const std::vector<int>& pages) { return ErasedChipReads(FileOfPages(pages)).order; }

std::vector<int> written_pages(const std::vector<int>& pages) {
    return addresses(tool_plan(pages), StepKind::verify, false);
}

std::vector<int> write_order(const std::vector<int>& pages) {
    return addresses(tool_plan(pages), StepKind::write, false);
}

bool holds_the_jump_back(const std::vector<int>& pages) {
    return !addresses(tool_plan(pages), StepKind::write, true).empty();
}

std::string write_pass_output(const std::vector<int>& pages, const std::vector<int>& replies) {
    std::string out;
    for (std::size_t i = 0; i < pages.size(); ++i) out += ack_line(replies[i]) + format("Writing ... %04x\r", pages[i]);
    return out;
}

std::vector<int> same_reply(const std::vector<int>& pages, int reply) { return std::vector<int>(pages.size(), reply); }

namespace {
// The lines of reading `page` from a device holding `device` that sends only
// `bytes_arrived` bytes of it, compared with `expected`; adds the page's errors.
std::string page_verify_lines(const Flash& expected, int page, const Flash& device, int bytes_arrived, int& errors) {
    std::string out;
    const bool timed_out = bytes_arrived < PAGE;
    if (timed_out) out += "rs232c TIMEOUT!\n";
    for (int address = page; address < page + bytes_arrived; ++address) {
        if (expected[address] == device[address]) continue;
        ++errors;
        out += format("Verify Error in %04x : write %02x != read %02x\n", address, expected[address], device[address]);
    }
    if (timed_out) {
        errors += PAGE - bytes_arrived;
        out += format("Verify Error in %04x-%04x : not read\n", page + bytes_arrived, page + PAGE - 1);
    }
    return out + format("Verifying ... %04x\r", page);
}

std::string verdict(int errors) {
    return errors > 0 ? format("Verify Error. errors=%d\n", errors) : std::string("Verify Ok.\n");
}
}  // namespace

std::string verify_pass_output(const Flash& target, const std::vector<int>& pages, const Flash& device,
                               int bytes_arrived, int commit_reply) {
    const bool held = holds_the_jump_back(pages);
    const Flash before_commit = held ? with_slot_erased(target) : target;
    const Flash device_before_commit = held ? with_slot_erased(device) : device;
    std::string out = "\n";
    int errors = 0;
    for (int page : written_pages(pages))
        out += page_verify_lines(before_commit, page, device_before_commit, bytes_arrived, errors);
    if (!held) return out + verdict(errors);
    // The slot's word, the page's last, read back as it was sent: erased.
    const bool slot_erased = bytes_arrived == PAGE && std::equal(device_before_commit.begin() + MOVED_JUMP_ADDRESS,
                                                                 device_before_commit.begin() + MOVED_JUMP_ADDRESS + 2,
                                                                 before_commit.begin() + MOVED_JUMP_ADDRESS);
    if (errors > 0) return out + verdict(errors) + (slot_erased ? HELD_BACK_LINE : SLOT_NOT_KNOWN_LINE);
    out += write_pass_output({SLOT_PAGE}, {commit_reply});
    out += page_verify_lines(target, SLOT_PAGE, device, bytes_arrived, errors);
    return out + verdict(errors);
}

std::string verify_only_output(const Flash& image, const std::vector<int>& pages, const Flash& device,
                               int bytes_arrived) {
    std::string out = "\n";
    int errors = 0;
    for (int page : pages) out += page_verify_lines(image, page, device, bytes_arrived, errors);
    return out + verdict(errors);
}

std::string write_and_verify_output(const std::vector<int>& pages) {
    const std::vector<int> frames = write_order(pages);
    std::string out = write_pass_output(frames, same_reply(frames, ACK_OK)) + "\n";
    for (int page : written_pages(pages)) out += format("Verifying ... %04x\r", page);
    if (holds_the_jump_back(pages)) out += commit_output(ACK_OK);
    return out + "Verify Ok.\n";
}

std::string commit_output(int reply) {
    return write_pass_output({SLOT_PAGE}, {reply}) + format("Verifying ... %04x\r", SLOT_PAGE);
}

std::string clean_write_and_verify_output(const Flash& image) { return write_and_verify_output(used_pages(image)); }

std::string lost_port_message(const std::string& port_argument) {
    const std::string port_text = port_argument.substr(2);  // after "-c"
    const std::string name = port_text.starts_with('/') ? port_text : "COM" + port_text;
    return "Fatal: COM port lost (" + name + ":).\n";
}

}  // namespace vorla::testing
