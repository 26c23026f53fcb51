#include "options.hpp"

#include "flash_file.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iomanip>
#include <string>
#include <string_view>

namespace bootsim {
namespace {

struct OptionSpec {
    std::string_view name;
    std::string_view value_name;  // empty for an option without a value
    std::string_view help;
    void (*apply)(Options& options, std::string_view value);
};

template <typename Number, typename... Format>
Number parse_number(std::string_view text, std::string_view what, Format... format) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format...);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        throw BadInput("bad " + std::string(what) + ": '" + std::string(text) + "'");
    }
    return value;
}

double parse_milliseconds(std::string_view text, std::string_view option) {
    const auto value = parse_number<double>(text, option);
    if (!std::isfinite(value) || value < 0) {
        throw BadInput(std::string(option) + " must not be negative");
    }
    return value;
}

Nanos parse_duration(std::string_view text, std::string_view option) {
    return std::chrono::duration_cast<Nanos>(
        std::chrono::duration<double, std::milli>(parse_milliseconds(text, option)));
}

std::uint16_t parse_flash_address(std::string_view text, std::string_view option) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    const std::string what = std::string(option) + " address";
    const auto address = parse_number<unsigned>(text, what, 16);
    if (address >= FLASH_SIZE) {
        throw BadInput(what + " " + std::string(text) + " is outside the flash");
    }
    return static_cast<std::uint16_t>(address);
}

unsigned parse_positive_count(std::string_view text, std::string_view option) {
    const auto count = parse_number<unsigned>(text, option);
    if (count == 0) {
        throw BadInput(std::string(option) + " must be at least 1");
    }
    return count;
}

// "ITEM[,ITEM...]", each item parsed by parse_item.
template <typename Item, typename ParseItem>
std::set<Item> parse_list(std::string_view text, ParseItem parse_item) {
    std::set<Item> items;
    while (true) {
        const std::size_t comma = text.find(',');
        items.insert(parse_item(text.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return items;
        }
        text.remove_prefix(comma + 1);
    }
}

std::set<std::uint16_t> parse_flash_addresses(std::string_view text, std::string_view option) {
    return parse_list<std::uint16_t>(text,
                                     [option](std::string_view item) { return parse_flash_address(item, option); });
}

LineState parse_line_state(std::string_view text) {
    if (text == "fresh") {
        return LineState::fresh;
    }
    if (text == "misset") {
        return LineState::misset;
    }
    throw BadInput("bad --line-state: '" + std::string(text) + "' (fresh or misset)");
}

const OptionSpec OPTION_TABLE[] = {
    {"--flash-in", "FILE", "initial flash content: Intel HEX if FILE ends in .hex, else raw binary",
     [](Options& o, std::string_view v) { o.flash_in = v; }},
    {"--bootloader", "FILE",
     "the bootloader area (0x06C0 up) from FILE, a whole flash image (Intel HEX if FILE ends in .hex, else raw "
     "binary), over what --flash-in or the default holds there",
     [](Options& o, std::string_view v) { o.bootloader = v; }},
    {"--flash-out", "FILE", "write the final 2048 flash bytes raw to FILE on exit",
     [](Options& o, std::string_view v) { o.flash_out = v; }},
    {"--log", "FILE", "log received noise bytes, frames and replies to FILE",
     [](Options& o, std::string_view v) { o.log = v; }},
    {"--link", "PATH", "also make PATH a symbolic link to the pseudo-terminal",
     [](Options& o, std::string_view v) { o.link = v; }},
    {"--line-state", "STATE",
     "line settings before the host sets its own: fresh (a new terminal, the default) or misset "
     "(7 bits, parity, 2 stop bits, XON/XOFF, CR/LF translation, bit stripping)",
     [](Options& o, std::string_view v) { o.line_state = parse_line_state(v); }},
    {"--instant", "", "no line or programming delays", [](Options& o, std::string_view) { o.instant = true; }},
    {"--program-ms", "MS", "time to program a page before acknowledging it (default 9)",
     [](Options& o, std::string_view v) { o.program_ms = parse_milliseconds(v, "--program-ms"); }},
    {"--silent", "", "never send anything (commands still take effect)",
     [](Options& o, std::string_view) { o.faults.silent = true; }},
    {"--read-limit", "N", "send only the first N bytes of each page read",
     [](Options& o, std::string_view v) { o.faults.read_limit = parse_number<std::size_t>(v, "--read-limit"); }},
    {"--read-limit-pages", "ADDR[,ADDR...]", "--read-limit cuts only the reads of the pages at these (hex) addresses",
     [](Options& o, std::string_view v) {
         o.faults.read_limit_pages = parse_flash_addresses(v, "--read-limit-pages");
     }},
    {"--corrupt", "ADDR[,ADDR...]", "reads return these (hex) addresses with bit 0 flipped",
     [](Options& o, std::string_view v) { o.faults.corrupt_addresses = parse_flash_addresses(v, "--corrupt"); }},
    {"--wrong-ack", "", "acknowledge programmed pages with 'N' instead of 'A'",
     [](Options& o, std::string_view) { o.faults.wrong_ack = true; }},
    {"--garbage", "", "send 3 bytes 0x3f after every reply",
     [](Options& o, std::string_view) { o.faults.garbage = true; }},
    {"--stray-byte", "MS",
     "line noise: one byte 0x55 MS milliseconds after the end of every reply (before the next reply if that "
     "starts earlier)",
     [](Options& o, std::string_view v) { o.stray_after = parse_duration(v, "--stray-byte"); }},
    {"--reply-hold", "MS",
     "pass each reply on only MS milliseconds after its last byte crossed the line, all at once, as a USB "
     "adapter's latency timer holds a short reply back",
     [](Options& o, std::string_view v) { o.reply_hold = parse_duration(v, "--reply-hold"); }},
    {"--mute-frames", "N[,N...]", "leave these frames (counted from 1) unanswered; they still take effect",
     [](Options& o, std::string_view v) {
         o.faults.muted_frames =
             parse_list<unsigned>(v, [](std::string_view n) { return parse_positive_count(n, "--mute-frames"); });
     }},
    {"--quiet-after", "N", "answer nothing after the Nth frame (the frames still take effect)",
     [](Options& o, std::string_view v) { o.faults.quiet_after = parse_positive_count(v, "--quiet-after"); }},
    {"--no-application", "", "the flash holds no application: the run command is answered with 'E', nothing starts",
     [](Options& o, std::string_view) { o.faults.no_application = true; }},
    {"--application-text", "TEXT",
     "an application runs instead of the bootloader: frames take no effect, each is answered with TEXT",
     [](Options& o, std::string_view v) { o.faults.application_text = std::string(v); }},
    {"--application-echo", "", "once the application was started, send back every byte that is no frame",
     [](Options& o, std::string_view) { o.faults.application_echo = true; }},
    {"--application-chatter", "TEXT", "once the application was started, send TEXT over and over, without a pause",
     [](Options& o, std::string_view v) { o.faults.application_chatter = std::string(v); }},
    {"--hangup-after", "N", "hang up the line and exit after the Nth frame",
     [](Options& o, std::string_view v) { o.hangup_after = parse_positive_count(v, "--hangup-after"); }},
    {"--stall-after", "N",
     "after the Nth frame take no more bytes and hold the host's output off, as a wedged adapter does",
     [](Options& o, std::string_view v) { o.stall_after = parse_positive_count(v, "--stall-after"); }},
    {"--help", "", "show this text", [](Options& o, std::string_view) { o.help = true; }},
};

const OptionSpec& find_option(std::string_view name) {
    for (const OptionSpec& entry : OPTION_TABLE) {
        if (entry.name == name) {
            return entry;
        }
    }
    throw BadInput("unknown option '" + std::string(name) + "' (see --help)");
}

}  // namespace

Options parse_options(std::span<const char* const> arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const OptionSpec& entry = find_option(arguments[i]);
        if (entry.value_name.empty()) {
            entry.apply(options, {});
        } else if (i + 1 < arguments.size()) {
            entry.apply(options, arguments[++i]);
        } else {
            throw BadInput(std::string(entry.name) + " needs " + std::string(entry.value_name));
        }
    }
    return options;
}

void print_help(std::ostream& out) {
    out << "usage: bootloader_sim [OPTION]...\n"
           "Simulates the serial bootloader of a 2 KiB AVR on a pseudo-terminal and\n"
           "prints \"PTY <slave path>\" once it is ready. Ends on SIGTERM or SIGINT.\n"
           "Exit status: 0 normally, 1 on a system failure, 2 on bad options or input.\n\n";
    for (const OptionSpec& entry : OPTION_TABLE) {
        const std::string usage =
            std::string(entry.name) + (entry.value_name.empty() ? "" : " " + std::string(entry.value_name));
        out << "  " << std::left << std::setw(30) << usage << entry.help << '\n';
    }
}

Flash initial_flash(const Options& options) {
    Flash flash = options.flash_in ? load_flash(*options.flash_in) : default_flash();
    if (options.bootloader) {
        const Flash image = load_flash(*options.bootloader);
        std::copy(image.begin() + BOOTLOADER_START, image.end(), flash.begin() + BOOTLOADER_START);
    }
    return flash;
}

}  // namespace bootsim
