#include "support/expected_run.hpp"

#include <algorithm>
#include <iterator>

#include "support/target.hpp"

namespace vorla::testing {

Flash host_image(const std::map<int, Bytes>& chunks) {
    Flash image(FLASH_SIZE, ERASED);
    for (const auto& [address, data] : chunks)
        for (std::size_t i = 0; i < data.size(); ++i)
            if (address + static_cast<int>(i) < FLASH_SIZE) image[address + i] = data[i];
    if (std::equal(std::begin(APP_JUMP), std::end(APP_JUMP), image.begin()))
        std::copy(std::begin(MOVED_APP_JUMP), std::end(MOVED_APP_JUMP), image.begin() + MOVED_JUMP_ADDRESS);
    std::copy(std::begin(BOOT_JUMP), std::end(BOOT_JUMP), image.begin());
    return image;
}

Flash with_page_written(Flash flash, const Flash& image, int page) {
    std::copy(image.begin() + page, image.begin() + page + PAGE, flash.begin() + page);
    return flash;
}

Flash with_slot_erased(Flash image) {
    std::fill_n(image.begin() + MOVED_JUMP_ADDRESS, 2, ERASED);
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

std::vector<int> write_order(const std::vector<int>& pages) {
    const auto written = [&](int page) { return std::find(pages.begin(), pages.end(), page) != pages.end(); };
    const int slot_page = MOVED_JUMP_ADDRESS / PAGE * PAGE;
    std::vector<int> order;
    if (written(slot_page)) order.push_back(slot_page);
    if (written(0x0000) && written(GUARD_ADDRESS)) order.push_back(GUARD_ADDRESS);
    std::copy_if(pages.begin(), pages.end(), std::back_inserter(order), [&](int page) { return page != slot_page; });
    if (written(slot_page)) order.push_back(slot_page);
    return order;
}

std::string write_pass_output(const std::vector<int>& pages, const std::vector<int>& replies) {
    std::string out;
    for (std::size_t i = 0; i < pages.size(); ++i) out += ack_line(replies[i]) + format("Writing ... %04x\r", pages[i]);
    return out;
}

std::vector<int> same_reply(const std::vector<int>& pages, int reply) { return std::vector<int>(pages.size(), reply); }

std::string verify_pass_output(const Flash& image, const std::vector<int>& pages, const Flash& device,
                               int bytes_arrived) {
    std::string out = "\n";
    int errors = 0;
    for (int page : pages) {
        const bool timed_out = bytes_arrived < PAGE;
        if (timed_out) out += "rs232c TIMEOUT!\n";
        for (int address = page; address < page + bytes_arrived; ++address) {
            if (image[address] == device[address]) continue;
            ++errors;
            out += format("Verify Error in %04x : write %02x != read %02x\n", address, image[address], device[address]);
        }
        if (timed_out) {
            errors += PAGE - bytes_arrived;
            out += format("Verify Error in %04x-%04x : not read\n", page + bytes_arrived, page + PAGE - 1);
        }
        out += format("Verifying ... %04x\r", page);
    }
    return out + (errors > 0 ? format("Verify Error. errors=%d\n", errors) : std::string("Verify Ok.\n"));
}

std::string write_and_verify_output(const std::vector<int>& pages) {
    const std::vector<int> frames = write_order(pages);
    std::string out = write_pass_output(frames, same_reply(frames, ACK_OK)) + "\n";
    for (int page : pages) out += format("Verifying ... %04x\r", page);
    return out + "Verify Ok.\n";
}

std::string clean_write_and_verify_output(const Flash& image) { return write_and_verify_output(used_pages(image)); }

std::string lost_port_message(const std::string& port_argument) {
    const std::string port_text = port_argument.substr(2);  // after "-c"
    const std::string name = port_text.starts_with('/') ? port_text : "COM" + port_text;
    return "Fatal: COM port lost (" + name + ":).\n";
}

}  // namespace vorla::testing
