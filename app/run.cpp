#include "app/run.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/command_line.hpp"
#include "app/console_reporter.hpp"
#include "app/json_reporter.hpp"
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

PacingRequest pacing_request(const RunRequest& request) { return {request.fixed_pauses}; }

bool holds_application_data(const AddressedBytes& addressed) {
    for (int address = 0; address < APP_END; ++address)
        if (addressed[static_cast<std::size_t>(address)]) return true;
    return false;
}

AddressedBytes load_application(const std::string& path, FlashImage& image, Reporter& reporter) {
    const HexContents contents =
        load_hex_file(path, image, [&](int record_type) { reporter.report(RecordUnsupported{record_type}); });
    // No chip of this kind holds them: "Verify Ok." would claim what is not.
    if (contents.first_outside_image)
        throw Fatal(
            Failure{.kind = FailureKind::hex_data_beyond_flash,
                    .file = path,
                    .text = format_text("%04llx", static_cast<unsigned long long>(*contents.first_outside_image))});
    // Flashing it would rewrite page 0 of the application on the chip with
    // nothing but the bootloader jump.
    if (!holds_application_data(contents.addressed))
        throw Fatal(Failure{.kind = FailureKind::hex_no_data, .file = path});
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
    relocate_reset_vector(application.image);
    if (is_patch(application.addressed)) refuse_data_in_slot(application.image);
    refuse_half_words(application.addressed);
    return application;
}

PlanOutcome write_and_verify(BootLink& link, const Application& application, const RunRequest& request,
                             Reporter& reporter) {
    const WriteRequest write{application.image, application.addressed, request.range, request.verify_only};
    choose_pacing(link, pacing_request(request), reporter);
    const WritePlan plan = plan_write(write, read_chip_pages(link, write));
    const bool writes_nothing =
        std::none_of(plan.begin(), plan.end(), [](const Step& step) { return step.kind == StepKind::write; });
    const PlanOutcome outcome = carry_out(link, plan, reporter);
    // Said only of a chip that held every byte the file names: the
    // bootloader area's, which are compared, included.
    if (!request.verify_only && writes_nothing && outcome.errors == 0) reporter.report(ChipAlreadyHeld{});
    reporter.report(VerifyResult{outcome.errors});
    if (outcome.bootloader_area_differs) reporter.report(BootloaderAreaDiffers{*outcome.bootloader_area_differs});
    if (outcome.held_back) reporter.report(ApplicationHeldBack{outcome.slot_erased});
    return outcome;
}

[[noreturn]] void fail_write(const std::string& path) {
    throw Fatal(Failure{.kind = FailureKind::file_not_written, .file = path});
}

int read_back(BootLink& link, FlashImage& image, const RunRequest& request, Reporter& reporter) {
    const ReadBackResult result =
        read_back_pass(link, image, request.range, *request.file_name, pacing_request(request), reporter);
    // What was read is said even when no file took it.
    reporter.report(ReadResult{result.unread_pages, result.foreign_first_word, *request.file_name,
                               result.unwritten ? std::nullopt : result.partial, result.existed});
    if (result.unwritten) fail_write(*result.unwritten);
    return result.unread_pages > 0 || result.foreign_first_word ? 1 : 0;
}

// What an interrupt stopped and what it left behind.
// `backup_existed`: whether a read-back's file was there when the run began;
// `loaded`: whether the application was loaded (the port is opened after).
Failure interruption(const BootLink& link, const RunRequest& request, bool backup_existed, bool loaded) {
    const Exchange& exchange = link.exchange;
    const auto at_page = [&](FailureKind kind, int address) {
        return Failure{
            .kind = kind, .file = request.file_name.value_or(""), .address = address, .existed = backup_existed};
    };
    switch (exchange.command) {
        case CMD_WRITE_PAGE:
            if (!link.flash_written) return at_page(FailureKind::interrupted_before_writing, exchange.address);
            return at_page(FailureKind::interrupted_while_writing, exchange.address);
        case CMD_READ_PAGE:
            if (request.read_back) return at_page(FailureKind::interrupted_while_reading, exchange.address);
            // The pages a write needs from the chip are read before it.
            if (!request.verify_only && !link.flash_written)
                return at_page(FailureKind::interrupted_reading_before_write, exchange.address);
            return at_page(FailureKind::interrupted_while_verifying, exchange.address);
        case NO_COMMAND_YET:
            // Still opening a file, such as a FIFO whose other end nobody
            // has opened yet.
            if (request.read_back) return at_page(FailureKind::interrupted_before_reading, request.range.start);
            if (request.file_name && !loaded) return at_page(FailureKind::interrupted_while_loading, 0);
            // Opening the port, or waiting for the board after its reset.
            if (request.file_name) return Failure{FailureKind::interrupted_before_first_page};
            [[fallthrough]];
        default:
            if (!exchange.frame_sent) return Failure{FailureKind::interrupted_before_starting};
            return Failure{FailureKind::interrupted_while_starting};
    }
}

// Why the application did not start, from the run command's reply (none:
// no reply); nothing when it started.
std::optional<Failure> start_failure(std::optional<std::uint8_t> reply) {
    if (!reply) return Failure{FailureKind::start_not_answered};
    if (*reply == RUN_NO_APPLICATION) return Failure{FailureKind::start_without_application};
    if (*reply == RUN_STARTED) return std::nullopt;
    return Failure{.kind = FailureKind::not_the_bootloader_at_start, .bytes = {*reply}};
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
    if (link.pacing == Pacing::replies && !paced_by_replies(link))
        reporter.report(PacingChosen{false, PacingCause::noise, std::nullopt});
    if (!request.boot) return status;
    // A half-programmed application must not be started (a held-back one
    // was said not to be).
    if (status != 0) {
        if (!held_back) reporter.report(ApplicationNotStarted{});
        return status;
    }
    // A script that starts the board must learn when nothing started.
    if (const std::optional<Failure> not_started = start_failure(run_application(link, BOOT_ADDRESS)))
        throw Fatal(*not_started);
    return status;
}

bool file_exists(const std::optional<std::string>& path) {
    std::error_code ignored;
    return path && std::filesystem::exists(*path, ignored);
}

// Without -R and -m this is link_open: the port, then the sync bytes.
void open_link(BootLink& link, const RunRequest& request, Reporter& reporter) {
    link.line.open(request.port_text, request.baud_rate);
    use_line_rate(link, request.baud_rate);
    if (request.reset_wait_ms && !reset_into_bootloader(link, *request.reset_wait_ms))
        reporter.report(ModemLinesRefused{});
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
                reporter.report(AnsweredLate{request.reset_wait_ms.has_value()});
            if (request.monitor_rate) monitor_line(line, request.baud_rate, *request.monitor_rate, reporter);
            line.close();
            return status;
        } catch (const Fatal&) {
            // A file's open or a stalled line that an interrupt cut short
            // fails as such; the user asked to stop, and is told what stopped.
            line.interrupt_point();
            throw;
        } catch (const NoAnswer& silent) {
            throw Fatal(Failure{.kind = FailureKind::no_answer, .frames = silent.frames});
        } catch (const WentQuiet& quiet) {
            throw Fatal(
                Failure{.kind = FailureKind::went_quiet, .frames = quiet.frames, .written = link.flash_written});
        } catch (const NotTheBootloader& text) {
            throw Fatal(Failure{.kind = FailureKind::not_the_bootloader_at_write, .bytes = {text.first, text.second}});
        }
    } catch (const Interrupted& interrupted) {
        // Leaving by the exception closes the port and drops a read-back's
        // temporary file on the way out.
        throw Fatal(interruption(link, request, backup_existed, loaded), interrupted.exit_status);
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

int run_vorlaflash(const CommandLine& command_line, Reporter& reporter, ByteLink& line) {
    for (const std::string& argument : command_line.ignored_options) reporter.report(OptionIgnored{argument});
    if (command_line.show_version) {
        reporter.report(VersionShown{});
        return 0;
    }
    if (command_line.show_usage) {
        reporter.report(UsageShown{});
        return 0;
    }
    if (command_line.list_ports) {
        reporter.report(PortsListed{list_serial_ports()});
        return 0;
    }
    if (command_line.refusal) throw Fatal(*command_line.refusal);
    return run_request(command_line.request, reporter, line);
}

int report_failures(const std::function<int()>& body, Reporter& reporter) {
    try {
        return body();
    } catch (const Fatal& fatal) {
        reporter.report(RunFailed{fatal.failure, fatal.status});
        return fatal.status;
    } catch (const std::exception& failure) {
        // Out of memory or a library's own error: still a message and a
        // status a script can test, rather than an abort.
        reporter.report(UnexpectedFailure{failure.what()});
    } catch (...) {
        reporter.report(UnexpectedFailure{"unexpected error"});
    }
    return FATAL_EXIT_STATUS;
}

int report_failures(const std::function<int()>& body, const Console& console) {
    ConsoleReporter failures(console);
    return report_failures(body, failures);
}

int run_and_report(const CommandLine& command_line, const Console& console, ByteLink& line) {
    const Console shown = console_for(command_line.request, console);
    if (command_line.json) return run_as_json_lines(command_line, shown, line);
    // The run's face ends its progress line before the failure is shown.
    return report_failures(
        [&] {
            ConsoleReporter reporter(shown, ConsoleStyle{is_terminal(shown.out), command_line.quiet});
            return run_vorlaflash(command_line, reporter, line);
        },
        shown);
}

int run_and_report(const CommandLine& command_line, const Console& console) {
    SerialLink line;
    return run_and_report(command_line, console, line);
}

}  // namespace vorla
