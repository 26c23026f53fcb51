#include "app/run.hpp"

#include <cstdio>
#include <exception>
#include <functional>

#include "app/command_line.hpp"
#include "app/passes.hpp"
#include "common/fatal.hpp"
#include "common/interrupt.hpp"
#include "image/hex_loader.hpp"
#include "image/hex_writer.hpp"
#include "link/protocol.hpp"

namespace vorla {

namespace {

constexpr int BOOT_ADDRESS = 0x0000;

// Data above the range end is never written nor verified; say so once, so an
// application too big for the application area is not flashed silently cut
// short. What the file addressed counts, even bytes that read as erased.
void warn_unwritten_data(const AddressedBytes& addressed, const RunRequest& request, const Console& console) {
    for (int address = request.range.end; address < IMAGE_SIZE; ++address) {
        if (!addressed[static_cast<std::size_t>(address)]) continue;
        std::fprintf(console.err_in_order(),
                     "Warning: HEX data at %04x and above lies in the bootloader area and is not %s\n", address,
                     request.verify_only ? "verified" : "written");
        return;
    }
}

int write_and_verify(BootLink& link, FlashImage& image, const RunRequest& request) {
    const AddressedBytes addressed = load_hex_file(*request.file_name, image, link.console);
    warn_unwritten_data(addressed, request, link.console);
    relocate_reset_vector(image);
    if (!request.verify_only) write_pass(link, image, request.range);
    const int errors = verify_pass(link, image, request.range);
    if (errors > 0) {
        std::fprintf(link.console.out, "Verify Error. errors=%d\n", errors);
        return 1;
    }
    std::fputs("Verify Ok.\n", link.console.out);
    return 0;
}

int read_back(BootLink& link, FlashImage& image, const RunRequest& request) {
    const ReadBackResult result = read_back_to_hex(link, image, request.range, *request.file_name);
    if (result.unread_pages == 0) return 0;
    std::fprintf(link.console.out, "Read Error. pages not read=%d\n", result.unread_pages);
    if (result.partial) std::fputs(partial_note(*request.file_name, *result.partial).c_str(), link.console.out);
    return 1;
}

// The one line that says what an interrupt stopped and what it left behind.
std::string interruption_message(const BootLink& link, const RunRequest& request) {
    const Exchange& exchange = link.exchange;
    switch (exchange.command) {
        case CMD_WRITE_PAGE:
            if (!link.flash_written)
                return format_text("Interrupted before writing page %04x: the chip was not changed.\n",
                                   exchange.address);
            return format_text("Interrupted while writing page %04x: the application on the chip is incomplete.\n",
                               exchange.address);
        case CMD_READ_PAGE:
            if (request.read_back)
                return format_text("Interrupted while reading page %04x: %s was left as it was.\n", exchange.address,
                                   request.file_name->c_str());
            return format_text(
                "Interrupted while verifying page %04x: the application on the chip was not fully verified.\n",
                exchange.address);
        default:
            if (!exchange.frame_sent) return "Interrupted before starting the application: it was not started.\n";
            return "Interrupted while starting the application: it was told to start but did not answer.\n";
    }
}

int run_stages(BootLink& link, const RunRequest& request) {
    FlashImage image;
    reset_image(image);
    int status = 0;
    if (request.file_name)
        status = request.read_back ? read_back(link, image, request) : write_and_verify(link, image, request);
    if (request.boot) run_application(link, BOOT_ADDRESS);
    return status;
}

int run_request(const RunRequest& request, const Console& console) {
    BootLink link{console};
    link_open(link, request.port_text, request.baud_rate);
    try {
        const int status = run_stages(link, request);
        serial_close(link.port);
        return status;
    } catch (const Interrupted& interrupted) {
        // Leaving by the exception closes the port and drops a read-back's
        // temporary file on the way out.
        throw Fatal(Stream::err, interruption_message(link, request), interrupted.exit_status);
    }
}

}  // namespace

int run_vorlaflash(std::span<const char* const> arguments, const Console& console) {
    const CommandLine command_line = interpret_command_line(arguments);
    if (command_line.show_usage) {
        print_usage(console.out);
        return 0;
    }
    return run_request(command_line.request, console);
}

int report_failures(const std::function<int()>& body, const Console& console) {
    try {
        return body();
    } catch (const Fatal& fatal) {
        std::fputs(fatal.what(), fatal.stream == Stream::out ? console.out : console.err_in_order());
        return fatal.status;
    } catch (const std::exception& failure) {
        // Out of memory or a library's own error: still a message and a
        // status a script can test, rather than an abort.
        std::fprintf(console.err_in_order(), "Fatal: %s\n", failure.what());
    } catch (...) {
        std::fputs("Fatal: unexpected error\n", console.err_in_order());
    }
    return FATAL_EXIT_STATUS;
}

int run_and_report(std::span<const char* const> arguments, const Console& console) {
    return report_failures([&] { return run_vorlaflash(arguments, console); }, console);
}

}  // namespace vorla
