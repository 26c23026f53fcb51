#include "app/run.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/command_line.hpp"
#include "app/console_reporter.hpp"
#include "app/monitor.hpp"
#include "app/passes.hpp"
#include "app/reporter.hpp"
#include "app/write_plan.hpp"
#include "common/fatal.hpp"
#include "common/file_system.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "image/hex_loader.hpp"
#include "link/port_list.hpp"
#include "link/protocol.hpp"
#include "link/serial_link.hpp"

namespace vorla {

namespace {

constexpr int BOOT_ADDRESS = 0x0000;

// Data above the range end is never written nor verified; say so once, so an
// application too big for the application area is not flashed silently cut
// short. What the file addressed counts, even bytes that read as erased.
void warn_unwritten_data(const AddressedBytes& addressed, const RunRequest& request, Reporter& reporter) {
    for (int address = request.range.end; address < IMAGE_SIZE; ++address) {
        if (!addressed[static_cast<std::size_t>(address)]) continue;
        reporter.data_in_bootloader_area(address, request.verify_only);
        return;
    }
}

bool holds_application_data(const AddressedBytes& addressed) {
    for (int address = 0; address < APP_END; ++address)
        if (addressed[static_cast<std::size_t>(address)]) return true;
    return false;
}

AddressedBytes load_application(const std::string& path, FlashImage& image, Reporter& reporter) {
    const HexContents contents =
        load_hex_file(path, image, [&](int record_type) { reporter.unsupported_record(record_type); });
    if (contents.first_outside_image) reporter.data_beyond_flash(*contents.first_outside_image);
    // Flashing it would rewrite page 0 of the application on the chip with
    // nothing but the bootloader jump.
    if (!holds_application_data(contents.addressed))
        throw Fatal(Stream::out, format_text("Fatal: HEX file holds no data for this flash:%s\n", path.c_str()));
    return contents.addressed;
}

// The application as the file gives it, with its reset jump moved.
struct Application {
    FlashImage image;
    AddressedBytes addressed;
};

// Made before the port opens: a run that fails on its input never resets
// the board nor sends it a byte.
std::optional<Application> prepare_application(const RunRequest& request, Reporter& reporter) {
    if (!request.file_name || request.read_back) return std::nullopt;
    Application application;
    reset_image(application.image);
    application.addressed = load_application(*request.file_name, application.image, reporter);
    warn_unwritten_data(application.addressed, request, reporter);
    relocate_reset_vector(application.image);
    if (is_patch(application.addressed)) refuse_data_in_slot(application.image);
    return application;
}

PlanOutcome write_and_verify(BootLink& link, const Application& application, const RunRequest& request,
                             Reporter& reporter) {
    const WriteRequest write{application.image, application.addressed, request.range, request.verify_only};
    const WritePlan plan = plan_write(write, read_chip_pages(link, pages_to_read_first(write)));
    const PlanOutcome outcome = carry_out(link, plan, reporter);
    reporter.verify_result(outcome.errors);
    if (outcome.held_back) reporter.application_held_back();
    return outcome;
}

[[noreturn]] void fail_write(const std::string& path) {
    throw Fatal(Stream::out, format_text("Fatal: can't write file:%s\n", path.c_str()));
}

int read_back(BootLink& link, FlashImage& image, const RunRequest& request, Reporter& reporter) {
    const ReadBackResult result = read_back_pass(link, image, request.range, *request.file_name, reporter);
    // What was read is said even when no file took it.
    reporter.read_result(result.unread_pages, result.foreign_first_word, *request.file_name,
                         result.unwritten ? std::nullopt : result.partial, result.existed);
    if (result.unwritten) fail_write(*result.unwritten);
    return result.unread_pages > 0 || result.foreign_first_word ? 1 : 0;
}

// The one line that says what an interrupt stopped and what it left behind.
// `backup_existed`: whether a read-back's file was there when the run began;
// `loaded`: whether the application was loaded (the port is opened after).
std::string interruption_message(const BootLink& link, const RunRequest& request, bool backup_existed, bool loaded) {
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
                return format_text("Interrupted while reading page %04x: %s %s.\n", exchange.address,
                                   request.file_name->c_str(), kept_file_state(backup_existed));
            // The pages a write needs from the chip are read before it.
            if (!request.verify_only && !link.flash_written)
                return format_text("Interrupted while reading page %04x before the write: the chip was not changed.\n",
                                   exchange.address);
            return format_text(
                "Interrupted while verifying page %04x: the application on the chip was not fully verified.\n",
                exchange.address);
        case NO_COMMAND_YET:
            // Still opening a file, such as a FIFO whose other end nobody
            // has opened yet.
            if (request.read_back)
                return format_text("Interrupted before reading page %04x: %s %s.\n", request.range.start,
                                   request.file_name->c_str(), kept_file_state(backup_existed));
            if (request.file_name && !loaded)
                return format_text("Interrupted while loading %s: the chip was not changed.\n",
                                   request.file_name->c_str());
            // Opening the port, or waiting for the board after its reset.
            if (request.file_name) return "Interrupted before the first page: the chip was not changed.\n";
            [[fallthrough]];
        default:
            if (!exchange.frame_sent) return "Interrupted before starting the application: it was not started.\n";
            return "Interrupted while starting the application: it was told to start but did not answer.\n";
    }
}

int run_stages(BootLink& link, const RunRequest& request, const std::optional<Application>& application,
               Reporter& reporter) {
    int status = 0;
    bool held_back = false;
    if (request.file_name && request.read_back) {
        FlashImage image;
        reset_image(image);
        status = read_back(link, image, request, reporter);
    }
    if (application) {
        const PlanOutcome outcome = write_and_verify(link, *application, request, reporter);
        status = outcome.errors > 0 ? 1 : 0;
        held_back = outcome.held_back;
    }
    if (!request.boot) return status;
    // A half-programmed application must not be started (a held-back one
    // was said not to be).
    if (status != 0) {
        if (!held_back) reporter.application_not_started();
        return status;
    }
    // A script that starts the board must learn when nothing started.
    const std::string not_started = start_failure_message(run_application(link, BOOT_ADDRESS));
    if (!not_started.empty()) throw Fatal(Stream::out, not_started);
    return status;
}

bool file_exists(const std::optional<std::string>& path) {
    std::error_code ignored;
    return path && std::filesystem::exists(*path, ignored);
}

// Without -R and -m this is link_open: the port, then the sync bytes.
void open_link(BootLink& link, const RunRequest& request, Reporter& reporter) {
    link.line.open(request.port_text, request.baud_rate);
    if (request.reset_wait_ms && !reset_into_bootloader(link, *request.reset_wait_ms)) reporter.modem_lines_refused();
    if (request.send_sync) send_sync(link);
}

// Every rate is checked before anything else: one no port takes fails
// before the file is read or the port opened.
void refuse_impossible_rates(const RunRequest& request) {
    refuse_impossible_rate(request.port_text, request.baud_rate);
    if (request.monitor_rate) refuse_impossible_rate(request.port_text, *request.monitor_rate);
}

}  // namespace

int run_request(const RunRequest& request, Reporter& reporter, ByteLink& line) {
    refuse_impossible_rates(request);
    const bool backup_existed = request.read_back && file_exists(request.file_name);
    BootLink link(line);
    bool loaded = false;
    try {
        try {
            const std::optional<Application> application = prepare_application(request, reporter);
            loaded = true;
            open_link(link, request, reporter);
            const int status = run_stages(link, request, application, reporter);
            if (link.answered && link.unanswered_at_start > 0)
                reporter.answered_only_after_the_first_frames(request.reset_wait_ms.has_value());
            if (request.monitor_rate) monitor_line(line, request.baud_rate, *request.monitor_rate, reporter);
            line.close();
            return status;
        } catch (const Fatal&) {
            // A file's open or a stalled line that an interrupt cut short
            // fails as such; the user asked to stop, and is told what stopped.
            line.interrupt_point();
            throw;
        } catch (const NoAnswer& silent) {
            throw Fatal(Stream::out, no_answer_message(silent.frames));
        } catch (const WentQuiet& quiet) {
            throw Fatal(Stream::out, went_quiet_message(quiet.frames, link.flash_written));
        } catch (const NotTheBootloader& text) {
            const std::uint8_t bytes[] = {text.first, text.second};
            throw Fatal(Stream::out, not_the_bootloader_message("a write", bytes));
        }
    } catch (const Interrupted& interrupted) {
        // Leaving by the exception closes the port and drops a read-back's
        // temporary file on the way out.
        throw Fatal(Stream::err, interruption_message(link, request, backup_existed, loaded), interrupted.exit_status);
    }
}

namespace {

// A read-back into the tool's own standard output (/dev/stdout, a link to
// it) must leave nothing there but the HEX text: every other line goes to
// standard error.
Console console_for(const RunRequest& request, const Console& console) {
    if (!request.read_back || !request.file_name || !names_the_stream(*request.file_name, console.out)) return console;
    return Console{console.err, console.err};
}

}  // namespace

int run_request(const RunRequest& request, Reporter& reporter) {
    SerialLink line;
    return run_request(request, reporter, line);
}

int run_vorlaflash(const CommandLine& command_line, const Console& console, ByteLink& line) {
    ConsoleReporter reporter(console, ConsoleStyle{is_terminal(console.out), command_line.quiet});
    for (const std::string& argument : command_line.ignored_options) reporter.ignored_option(argument);
    if (command_line.show_version) {
        reporter.version();
        return 0;
    }
    if (command_line.show_usage) {
        reporter.usage();
        return 0;
    }
    if (command_line.list_ports) {
        reporter.ports_listed(list_serial_ports());
        return 0;
    }
    if (command_line.refusal) throw Fatal(Stream::err, *command_line.refusal);
    return run_request(command_line.request, reporter, line);
}

int run_vorlaflash(const CommandLine& command_line, const Console& console) {
    SerialLink line;
    return run_vorlaflash(command_line, console, line);
}

int report_failures(const std::function<int()>& body, const Console& console) {
    // Made when there is a failure to show: body may yet change the console.
    const auto reporter = [&] { return ConsoleReporter(console); };
    try {
        return body();
    } catch (const Fatal& fatal) {
        reporter().failure(fatal);
        return fatal.status;
    } catch (const std::exception& failure) {
        // Out of memory or a library's own error: still a message and a
        // status a script can test, rather than an abort.
        reporter().unexpected_failure(failure.what());
    } catch (...) {
        reporter().unexpected_failure("unexpected error");
    }
    return FATAL_EXIT_STATUS;
}

int run_and_report(const CommandLine& command_line, const Console& console, ByteLink& line) {
    const Console shown = console_for(command_line.request, console);
    return report_failures([&] { return run_vorlaflash(command_line, shown, line); }, shown);
}

int run_and_report(const CommandLine& command_line, const Console& console) {
    SerialLink line;
    return run_and_report(command_line, console, line);
}

}  // namespace vorla
