#include "app/command_line.hpp"

#include <climits>
#include <algorithm>

#include "common/c_text.hpp"
#include "common/fatal.hpp"

namespace vorla {

namespace {

// -w is listed by the usage text, and writing needs no option.
constexpr std::string_view KNOWN_LETTERS = "h?/cbBrvipwRmlq";
// The long options, each "--" and its word: the '-' slot holds the word.
constexpr std::string_view HELP_WORD = "help";
constexpr std::string_view VERSION_WORD = "version";
// The -r values besides the empty one, which starts the application.
constexpr std::string_view READ_BACK_VALUES[] = {"p", "e", "f"};

bool is_option(const char* argument) { return argument[0] == '-'; }

bool is_long_option(const char* argument) {
    const std::string_view word = argument[1] == '-' ? argument + 2 : "";
    return word == HELP_WORD || word == VERSION_WORD;
}

bool asks_for_help(const OptionTable& options) {
    return options.given('h') || options.given('?') || options.given('/') || options.value('-') == HELP_WORD;
}

bool has_work(const OptionTable& options, const std::optional<std::string>& file_name) {
    return file_name || options.given('r') || options.given('p') || options.given('R') || options.given('m');
}

// A wait that does not convert, or a negative one, is the default.
int reset_wait(std::string_view value) {
    const std::optional<int> wait = convert_decimal(value);
    return wait && *wait >= 0 ? *wait : DEFAULT_RESET_WAIT_MS;
}

bool is_read_back_value(std::string_view value) {
    return std::find(std::begin(READ_BACK_VALUES), std::end(READ_BACK_VALUES), value) != std::end(READ_BACK_VALUES);
}

void apply_boot_option(std::string_view value, RunRequest& request) {
    if (value.empty()) {
        request.boot = true;
    } else if (is_read_back_value(value)) {
        request.read_back = true;
    }
}

// A mistyped -r would turn a read-back into a write, and a read-back without
// a file would read nothing and pass.
std::optional<std::string> refusal_of(const OptionTable& options, const RunRequest& request) {
    const std::string_view value = options.value('r');
    if (options.given('r') && !value.empty() && !is_read_back_value(value))
        return format_text(
            "Fatal: unknown option -r%s (-r starts the application; -rp, -re or -rf read the flash back)\n",
            std::string(value).c_str());
    if (request.read_back && !request.file_name)
        return format_text("Fatal: -r%s needs a file name to read the flash into\n", std::string(value).c_str());
    return std::nullopt;
}

std::vector<std::string> unknown_options(std::span<const char* const> arguments, std::size_t stop) {
    std::vector<std::string> unknown;
    for (std::size_t position = 1; position < stop; ++position) {
        const char* argument = arguments[position];
        if (argument[1] == '\0') continue;  // a lone dash names no option
        const char letter = static_cast<char>(static_cast<unsigned char>(argument[1]) & 0x7F);
        if (letter == 'i' && argument[2] == '\0') ++position;  // its value is the next argument
        if (KNOWN_LETTERS.find(letter) == std::string_view::npos && !is_long_option(argument))
            unknown.emplace_back(argument);
    }
    return unknown;
}

RunRequest settle_request(const OptionTable& options, std::optional<std::string> file_name) {
    RunRequest request;
    // -p is the port the usage text names; -c, the port of every other
    // spelling, wins when both are given.
    if (options.given('p')) request.port_text = options.value('p');
    if (options.given('c')) request.port_text = options.value('c');
    if (options.given('b')) request.baud_rate = convert_decimal(options.value('b')).value_or(request.baud_rate);
    if (options.given('B')) request.range = WHOLE_FLASH;
    if (options.given('r')) apply_boot_option(options.value('r'), request);
    request.verify_only = options.given('v');
    if (options.given('R')) request.reset_wait_ms = reset_wait(options.value('R'));
    if (options.given('m')) request.monitor_rate = convert_decimal(options.value('m')).value_or(request.baud_rate);
    request.send_sync = file_name || options.given('r') || options.given('R') || !options.given('m');
    request.file_name = std::move(file_name);
    return request;
}

}  // namespace

std::size_t parse_command_line(std::span<const char* const> arguments, OptionTable& options) {
    options.slots.fill(std::nullopt);
    std::size_t position = 1;
    while (position < arguments.size() && is_option(arguments[position])) {
        const char* argument = arguments[position++];
        // A lone "-" names no option; there is no letter to read.
        if (argument[1] == '\0') continue;
        const auto letter = static_cast<unsigned char>(argument[1]) & 0x7F;
        const char* rest = argument + 2;
        if (*rest == '\0' && letter == 'i') {
            options.slots[letter] = std::nullopt;
            if (position < arguments.size()) options.slots[letter] = arguments[position++];
            continue;
        }
        options.slots[letter] = rest;
    }
    return position;
}

CommandLine interpret_command_line(std::span<const char* const> arguments) {
    OptionTable options;
    const std::size_t stop = parse_command_line(arguments, options);
    CommandLine result;
    result.ignored_options = unknown_options(arguments, stop);
    result.quiet = options.given('q');
    if (options.value('-') == VERSION_WORD) {
        result.show_version = true;
        return result;
    }
    if (asks_for_help(options)) {
        result.show_usage = true;
        return result;
    }
    if (options.given('l')) {
        result.list_ports = true;
        return result;
    }
    std::optional<std::string> file_name;
    if (stop < arguments.size()) file_name = arguments[stop];
    if (!has_work(options, file_name)) {
        result.show_usage = true;
        return result;
    }
    result.request = settle_request(options, std::move(file_name));
    result.refusal = refusal_of(options, result.request);
    return result;
}

std::optional<int> convert_decimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Saturate instead of overflowing on absurdly long digit strings.
        value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    if (negative) value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace vorla
