#include "app/command_line.hpp"

#include <climits>
#include <algorithm>

#include "common/c_text.hpp"
#include "common/fatal.hpp"

namespace vorla {

namespace {

// -w is listed by the usage text, and writing needs no option.
constexpr std::string_view KNOWN_LETTERS = "h?/cbBrvipwRmlqgP";
// The long options, each "--" and its word: the '-' slot holds the word.
constexpr std::string_view HELP_WORD = "help";
constexpr std::string_view VERSION_WORD = "version";
constexpr std::string_view JSON_WORD = "json";
constexpr int HIGHEST_PORT = 65535;
// The -r values besides the empty one, which starts the application.
constexpr std::string_view READ_BACK_VALUES[] = {"p", "e", "f"};
// Ends the options: the argument after it is the file name, even one that
// begins with '-'.
constexpr std::string_view END_OF_OPTIONS = "--";
// A lone dash is no option, but the file name: standard input.
constexpr std::string_view STANDARD_INPUT_NAME = "-";

bool is_option(const char* argument) { return argument[0] == '-' && argument[1] != '\0'; }

bool is_long_option(const char* argument) {
    const std::string_view word = argument[1] == '-' ? argument + 2 : "";
    return word == HELP_WORD || word == VERSION_WORD || word == JSON_WORD;
}

// --json may stand beside another long option, which takes the '-' slot.
bool asks_for_json(std::span<const char* const> arguments, std::size_t stop) {
    for (std::size_t position = 1; position < stop; ++position) {
        const std::string_view argument = arguments[position];
        if (argument.starts_with("--") && argument.substr(2) == JSON_WORD) return true;
    }
    return false;
}

bool asks_for_help(const OptionTable& options) {
    return options.given('h') || options.given('?') || options.given('/') || options.value('-') == HELP_WORD;
}

bool has_work(const OptionTable& options, const std::optional<std::string>& file_name) {
    return file_name || options.given('r') || options.given('p') || options.given('R') || options.given('m') ||
           options.given('g');
}

// A rate or a wait that is not a number must not be guessed: a run at the
// wrong rate fails page after page, and a wait read as another is no wait
// the user asked for.
// The refused option as it was given: its letter and its value.
Failure option_refusal(FailureKind kind, char letter, std::string_view value, int limit = 0) {
    return Failure{.kind = kind, .option = std::string{'-', letter} + std::string(value), .limit = limit};
}

std::optional<Failure> rate_refusal(const OptionTable& options, char letter) {
    const std::string_view value = options.value(letter);
    // -m alone monitors at the run's rate.
    const bool at_run_rate = letter == 'm' && value.empty();
    if (!options.given(letter) || at_run_rate || whole_number(value)) return std::nullopt;
    return option_refusal(FailureKind::rate_not_a_number, letter, value);
}

std::optional<int> reset_wait(std::string_view value) {
    if (value.empty()) return DEFAULT_RESET_WAIT_MS;
    if (value.front() == '+' || value.front() == '-') return std::nullopt;
    const std::optional<int> wait = whole_number(value);
    if (!wait || *wait > MAX_RESET_WAIT_MS) return std::nullopt;
    return wait;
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

// The options that name a port; glued to nothing they would open some
// default port, and the port after a space would become the file name.
constexpr char PORT_LETTERS[] = {'c', 'p'};

std::optional<Failure> empty_port_refusal(const OptionTable& options) {
    for (const char letter : PORT_LETTERS)
        if (options.given(letter) && options.value(letter).empty())
            return option_refusal(FailureKind::port_not_glued, letter, "");
    return std::nullopt;
}

// Arguments after the file name were once dropped without a word: app.hex
// -v wrote the chip the user asked only to compare. A second file name (a
// pattern that matched two) is no less a mistake.
std::optional<Failure> trailing_refusal(std::span<const char* const> arguments, std::size_t stop) {
    if (stop + 1 >= arguments.size()) return std::nullopt;
    return Failure{.kind = FailureKind::option_after_file, .file = arguments[stop], .option = arguments[stop + 1]};
}

// A read-back overwrites the file the user named to write or compare; a
// write with -v writes nothing. Neither is guessed.
std::optional<Failure> contradiction_refusal(const OptionTable& options) {
    std::vector<std::string> jobs;
    const auto read_back_value = std::find_if(options.r_values.begin(), options.r_values.end(), is_read_back_value);
    if (read_back_value != options.r_values.end()) jobs.push_back("-r" + std::string(*read_back_value));
    for (const char letter : {'w', 'v'})
        if (options.given(letter)) jobs.push_back(std::string{'-', letter});
    if (jobs.size() < 2) return std::nullopt;
    return Failure{.kind = FailureKind::two_jobs, .text = jobs[1], .option = jobs[0]};
}

// A mistyped -r would turn a read-back into a write, and a read-back without
// a file would read nothing and pass. The value is checked before the port
// opens, as every other.
// `for_page`: -g, whose page is given its jobs and its file in the browser.
std::optional<Failure> value_refusal(const OptionTable& options, const RunRequest& request, bool for_page) {
    for (const std::string_view value : options.r_values) {
        if (value.empty() || is_read_back_value(value)) continue;
        return option_refusal(FailureKind::unknown_boot_option, 'r', value);
    }
    const auto read_back_value = std::find_if(options.r_values.begin(), options.r_values.end(), is_read_back_value);
    if (request.read_back && !for_page && (!request.file_name || *request.file_name == STANDARD_INPUT_NAME))
        return option_refusal(FailureKind::read_back_without_file, 'r', *read_back_value);
    for (const char letter : {'b', 'm'})
        if (std::optional<Failure> refusal = rate_refusal(options, letter)) return refusal;
    if (options.given('R') && !reset_wait(options.value('R')))
        return option_refusal(FailureKind::reset_wait_out_of_range, 'R', options.value('R'), MAX_RESET_WAIT_MS);
    return std::nullopt;
}

std::vector<std::string> unknown_options(std::span<const char* const> arguments, std::size_t stop) {
    std::vector<std::string> unknown;
    for (std::size_t position = 1; position < stop; ++position) {
        const char* argument = arguments[position];
        if (argument == END_OF_OPTIONS) continue;
        const char letter = static_cast<char>(static_cast<unsigned char>(argument[1]) & 0x7F);
        if (letter == 'i' && argument[2] == '\0') ++position;  // its value is the next argument
        if (KNOWN_LETTERS.find(letter) == std::string_view::npos && !is_long_option(argument))
            unknown.emplace_back(argument);
    }
    return unknown;
}

// -g alone takes a free port; anything but a port number is refused rather
// than served somewhere the user did not ask for.
std::optional<int> serve_port(std::string_view value) {
    if (value.empty()) return 0;
    if (value.size() > 5 || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::optional<int> port = convert_decimal(value);
    if (!port || *port > HIGHEST_PORT) return std::nullopt;
    return port;
}

RunRequest settle_request(const OptionTable& options, std::optional<std::string> file_name) {
    RunRequest request;
    // -p is the port the usage text names; -c, the port of every other
    // spelling, wins when both are given.
    if (options.given('p')) request.port_text = options.value('p');
    if (options.given('c')) request.port_text = options.value('c');
    if (options.given('b')) request.baud_rate = whole_number(options.value('b')).value_or(request.baud_rate);
    if (options.given('B')) request.range = WHOLE_FLASH;
    for (const std::string_view value : options.r_values) apply_boot_option(value, request);
    request.verify_only = options.given('v');
    request.fixed_pauses = options.given('P');
    if (options.given('R')) request.reset_wait_ms = reset_wait(options.value('R')).value_or(DEFAULT_RESET_WAIT_MS);
    // No value: the run's rate.
    if (options.given('m')) request.monitor_rate = whole_number(options.value('m')).value_or(request.baud_rate);
    // -R -m resets the board and watches it start its application: sync
    // bytes would reach that application (or, without the circuit, the one
    // already running).
    request.send_sync = file_name || options.given('r') || !options.given('m');
    request.file_name = std::move(file_name);
    return request;
}

// -g serves the page, which takes its file and its job from the browser
// (only the port and the rate are its first settings): a job's option
// beside it would be dropped without a word, and so would -P, which its
// runs do not take. Everything else on its command line is checked as for a
// run.
constexpr char PAGE_JOB_LETTERS[] = {'r', 'v', 'w', 'R', 'B', 'm', 'P'};

std::optional<Failure> page_refusal(const OptionTable& options, const RunRequest& request, bool json) {
    // The page's address is a line for a person, and its runs are told in
    // the browser: nothing a script's JSON lines could hold.
    if (json) return option_refusal(FailureKind::json_with_page, 'g', options.value('g'));
    if (!serve_port(options.value('g')))
        return option_refusal(FailureKind::serve_port_not_a_number, 'g', options.value('g'), HIGHEST_PORT);
    if (request.file_name) return Failure{.kind = FailureKind::page_takes_no_argument, .option = *request.file_name};
    for (const char letter : PAGE_JOB_LETTERS)
        if (options.given(letter))
            return Failure{.kind = FailureKind::page_takes_no_argument,
                           .option = std::string{'-', letter} + std::string(options.value(letter))};
    return std::nullopt;
}

// Every check of the command line, in the order that names the cause first:
// "-c /dev/ttyUSB0 app.hex" is a -c with a space, not a second file, and
// "-g -R99999" a wait too long, as without -g.
std::optional<Failure> refusal_of(std::span<const char* const> arguments, std::size_t stop, const OptionTable& options,
                                  const RunRequest& request) {
    const bool for_page = options.given('g');
    for (const std::optional<Failure>& refusal :
         {empty_port_refusal(options), trailing_refusal(arguments, stop), contradiction_refusal(options),
          value_refusal(options, request, for_page),
          for_page ? page_refusal(options, request, asks_for_json(arguments, stop)) : std::nullopt})
        if (refusal) return refusal;
    return std::nullopt;
}

}  // namespace

std::size_t parse_command_line(std::span<const char* const> arguments, OptionTable& options) {
    options.slots.fill(std::nullopt);
    options.r_values.clear();
    std::size_t position = 1;
    while (position < arguments.size() && is_option(arguments[position])) {
        const char* argument = arguments[position++];
        if (argument == END_OF_OPTIONS) break;
        const auto letter = static_cast<unsigned char>(argument[1]) & 0x7F;
        const char* rest = argument + 2;
        if (*rest == '\0' && letter == 'i') {
            options.slots[letter] = std::nullopt;
            if (position < arguments.size()) options.slots[letter] = arguments[position++];
            continue;
        }
        options.slots[letter] = rest;
        if (letter == 'r') options.r_values.emplace_back(rest);
    }
    return position;
}

CommandLine interpret_command_line(std::span<const char* const> arguments) {
    OptionTable options;
    const std::size_t stop = parse_command_line(arguments, options);
    CommandLine result;
    result.ignored_options = unknown_options(arguments, stop);
    result.quiet = options.given('q');
    result.json = asks_for_json(arguments, stop);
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
    result.refusal = refusal_of(arguments, stop, options, result.request);
    if (options.given('g')) result.serve_port = serve_port(options.value('g'));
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

std::optional<int> whole_number(std::string_view text) {
    const std::size_t sign = text.find_first_not_of("+-") == 1 ? 1 : 0;
    if (text.size() == sign || text.find_first_not_of("0123456789", sign) != std::string_view::npos)
        return std::nullopt;
    return convert_decimal(text);
}

}  // namespace vorla
