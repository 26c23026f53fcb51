/*
 * Checks how an argument list becomes a run, without opening a port or touching a chip. A table of
 * named cases goes through interpret_command_line, and each result is compared with the defaults
 * of a bare run plus the fields the case overrides, refusals being compared as the full text the
 * console prints. Separate tests go one level down, to parse_command_line with its option table
 * and to convert_decimal, so that a failure in the table can be traced to the splitting of
 * arguments, to the number conversion or to the decisions made from them. The last test covers the
 * options that print and end, and the quiet flag.
 */
#include "app/command_line.hpp"
#include "app/console_text.hpp"
#include "link/serial_port.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace vorla {
namespace {

// The defaults are the outcome of a run whose arguments set nothing else, so a case names just
// what its arguments change. Designated initializers must follow the order of declaration: a new
// field goes where the existing rows still name theirs in order, and a changed default changes the
// meaning of each row that leaves the field out.
struct Expected {
    bool show_usage = false;
    // Expected when neither -c nor -p is given. An option given without its port leaves an empty
    // text instead, not this default.
    std::string port_text = "9";
    // Also what a refused rate leaves behind: -bfast is refused and the request still holds 19200.
    // A whole number is kept even if no port could take it, as -300 is.
    int baud_rate = 19200;
    // The end becomes IMAGE_SIZE with -B. The start has no field because the test expects 0 in
    // both cases.
    int range_end = APP_END;
    // Set by -r with nothing glued to it. It is independent of read_back, so -rp -r sets both, in
    // either order.
    bool boot = false;
    // Set by exactly -rp, -re or -rf. A longer value such as -rpx is refused and leaves this
    // false.
    bool read_back = false;
    // Stays true beside a conflicting -w or -rp; the conflict shows in the refusal, not in a
    // changed flag.
    bool verify_only = false;
    bool fixed_pauses = false;
    // No value means no file was named. A lone dash is kept as the text "-", and an argument after
    // the file name does not replace it.
    std::optional<std::string> file_name = std::nullopt;
    // Whole arguments as typed, in the order given, with any glued value: -z42 is listed as
    // "-z42", not as its letter.
    std::vector<std::string> ignored_options = {};
    // The complete console text including its line end; no value means the run is accepted. A
    // refused case still states its other fields, since the request is filled in as far as it was
    // understood.
    std::optional<std::string> refusal = std::nullopt;
    // No value means no -R, while 0 is a reset with no wait after it. A bare -R gives 100, and so
    // does a refused wait: -R10001 leaves 100 here beside its refusal.
    std::optional<int> reset_wait_ms = std::nullopt;
    // No value means no -m. A bare -m takes the rate of the run, so -b115200 -m gives 115200, and
    // a refused one such as -mfast falls back to it in the same way. Zero and negative numbers are
    // whole numbers and pass unchanged.
    std::optional<int> monitor_rate = std::nullopt;
    // False in the cases where -m stands without -r, a read-back or a file. A reset does not count
    // as such work: -R -m gives false, while -m -r gives true.
    bool send_sync = true;
    // No value means no -g, or a -g whose port was refused: -g65536 leaves it empty. Zero is what
    // a bare -g gives.
    std::optional<int> serve_port = std::nullopt;
};

// The tail of each refusal of an unknown -r value. It starts with a space because it is appended
// directly to the option's text. The table below uses this string while it is itself being
// initialized, so this definition has to come first; the same holds for the other string
// constants.
const std::string UNKNOWN_R = " (-r starts the application; -rp, -re or -rf read the flash back)\n";

// The name becomes part of the test's name in GoogleTest, so it has to be unique in the table and
// made of letters and digits.
struct CommandLineCase {
    const char* name;
    std::vector<const char*> arguments;  // without the program name
    Expected expected;
};

// Takes the argument as typed, and the letter separately for the example in the message: "-mfast"
// with 'm' ends in "(as -m115200)".
std::string not_a_rate(const std::string& argument, char letter) {
    return "Fatal: " + argument + ": the rate must be a whole number of Bd (as -" + letter + "115200)\n";
}

// Both bounds belong to the accepted range: the table takes -R0 and -R10000 and refuses -R10001. A
// sign is refused too, even in -R+5, whose value would be in range.
std::string bad_wait(const std::string& argument) {
    return "Fatal: " + argument + ": the wait after the reset must be a whole number of ms from 0 to 10000\n";
}

// Names the first argument after the file only: for app.hex -v -h the message speaks of -v, and
// the -h no longer asks for help.
std::string after_file(const std::string& argument, const std::string& file) {
    return "Fatal: " + argument + " comes after the file name " + file + ": put the options first, and name one file\n";
}

// The order of the two options is fixed by their jobs, not by how they were typed: a read-back
// comes before -w or -v, and -w before -v. So -w -rp is reported as "-rp and -w", and -v -w as "-w
// and -v".
std::string two_jobs(const std::string& first, const std::string& first_job, const std::string& second,
                     const std::string& second_job) {
    return "Fatal: " + first + " and " + second + " ask for two jobs: " + first + " " + first_job + ", " + second +
           " " + second_job + "; give one\n";
}

// These phrases follow the option's own text in two_jobs, which adds the space between them, so
// they begin with a verb and carry no punctuation.
const std::string READS_INTO = "reads the flash into the file";
const std::string WRITES = "writes the file to the chip";
const std::string COMPARES = "only compares the file with the chip";

// Names the one argument that clashes with -g, whichever of the two came first: -R -g and -g -R
// would both be expected to name -R.
std::string not_for_page(const std::string& argument) {
    return "Fatal: -g serves the page, which is given its file and its job in the browser: " + argument +
           " would not be used\n";
}

// The other fields keep their defaults, but they carry no expectation: the test stops comparing
// once usage is expected.
Expected usage() {
    Expected expected;
    expected.show_usage = true;
    return expected;
}

// Each row gives the arguments and the differences from a default run. Usage is expected when the
// arguments ask for help, or when they name no work: -c3, -B, -v and -w are settings without a
// file to apply them to, whereas -r, -R, -m or -g is work by itself. Where an option changes how
// its neighbours are read, rows come in pairs with the order swapped, as -p5 -c3 and -c3 -p5,
// which both end at port 3.
const CommandLineCase COMMAND_LINE_CASES[] = {
    {"NoArguments", {}, usage()},
    {"HelpWinsOverEverything", {"-c3", "-h", "-r", "app.hex"}, usage()},
    {"QuestionMarkIsHelp", {"-?"}, usage()},
    {"SlashIsHelp", {"-/x"}, usage()},
    {"PortAloneHasNoWork", {"-c3"}, usage()},
    {"WholeFlashAloneHasNoWork", {"-B"}, usage()},
    {"VerifyAloneHasNoWork", {"-v"}, usage()},
    {"WriteAloneHasNoWork", {"-w"}, usage()},
    {"BootAlone", {"-r"}, {.boot = true}},
    {"PSelectsThePort", {"-p5"}, {.port_text = "5"}},
    {"CWinsOverPAfterIt", {"-p5", "-c3", "-r"}, {.port_text = "3", .boot = true}},
    {"CWinsOverPBeforeIt", {"-c3", "-p5", "-r"}, {.port_text = "3", .boot = true}},
    {"ReadBackWithoutFile",
     {"-rp"},
     {.read_back = true, .refusal = "Fatal: -rp needs a file name to read the flash into\n"}},
    {"FileIsWritten", {"app.hex"}, {.file_name = "app.hex"}},
    {"WIsIgnored", {"-w", "app.hex"}, {.file_name = "app.hex"}},
    {"VerifyOnly", {"-v", "app.hex"}, {.verify_only = true, .file_name = "app.hex"}},
    {"FixedPauses", {"-P", "app.hex"}, {.fixed_pauses = true, .file_name = "app.hex"}},
    // Nothing after the file name is dropped without a word any more: app.hex
    // -v would write the chip the user asked only to compare.
    {"OptionAfterFileRefused",
     {"app.hex", "-v", "-h"},
     {.file_name = "app.hex", .refusal = after_file("-v", "app.hex")}},
    {"SecondFileRefused",
     {"-r", "a.hex", "b.hex"},
     {.boot = true, .file_name = "a.hex", .refusal = after_file("b.hex", "a.hex")}},
    {"PortAfterSpaceNamedAsSuch",
     {"-c", "/dev/ttyUSB0", "app.hex"},
     {.port_text = "",
      .file_name = "/dev/ttyUSB0",
      .refusal = "Fatal: -c needs its port glued to it, with no space: -c" + std::string(example_port_text()) + "\n"}},
    // Two jobs for one file: a read-back would overwrite the file named to
    // be written or compared, and -w -v would write nothing.
    {"WriteAndReadBackRefused",
     {"-w", "-rp", "app.hex"},
     {.read_back = true, .file_name = "app.hex", .refusal = two_jobs("-rp", READS_INTO, "-w", WRITES)}},
    {"VerifyAndReadBackRefused",
     {"-re", "-v", "app.hex"},
     {.read_back = true,
      .verify_only = true,
      .file_name = "app.hex",
      .refusal = two_jobs("-re", READS_INTO, "-v", COMPARES)}},
    {"WriteAndVerifyOnlyRefused",
     {"-v", "-w", "app.hex"},
     {.verify_only = true, .file_name = "app.hex", .refusal = two_jobs("-w", WRITES, "-v", COMPARES)}},
    {"ReadBackP", {"-rp", "out.hex"}, {.read_back = true, .file_name = "out.hex"}},
    {"ReadBackE", {"-re", "out.hex"}, {.read_back = true, .file_name = "out.hex"}},
    {"ReadBackF", {"-rf", "out.hex"}, {.read_back = true, .file_name = "out.hex"}},
    {"LongerReadBackValueRefused",
     {"-rpx", "out.hex"},
     {.file_name = "out.hex", .refusal = "Fatal: unknown option -rpx" + UNKNOWN_R}},
    {"OtherRValueRefused",
     {"-rb", "backup.hex"},
     {.file_name = "backup.hex", .refusal = "Fatal: unknown option -rb" + UNKNOWN_R}},
    {"BootAfterWrite", {"-r", "app.hex"}, {.boot = true, .file_name = "app.hex"}},
    // Every -r counts, not only the last: the file stays a read target.
    {"ReadBackThenBoot", {"-rp", "-r", "backup.hex"}, {.boot = true, .read_back = true, .file_name = "backup.hex"}},
    {"BootThenReadBack", {"-r", "-re", "backup.hex"}, {.boot = true, .read_back = true, .file_name = "backup.hex"}},
    {"MistypedREarlierRefused",
     {"-rb", "-rp", "backup.hex"},
     {.read_back = true, .file_name = "backup.hex", .refusal = "Fatal: unknown option -rb" + UNKNOWN_R}},
    {"BootDoesNotLiftTheReadBackRefusal",
     {"-rf", "-r"},
     {.boot = true, .read_back = true, .refusal = "Fatal: -rf needs a file name to read the flash into\n"}},
    {"ITakesNextArgument", {"-i", "x", "app.hex"}, {.file_name = "app.hex"}},
    {"IGluedValueTakesNothingMore", {"-ix", "app.hex"}, {.file_name = "app.hex"}},
    {"IAsLastArgument", {"-i"}, usage()},
    {"IAsLastArgumentWithBoot", {"-r", "-i"}, {.boot = true}},
    {"ISwallowsHelp", {"-i", "-h", "-r"}, {.boot = true}},
    {"ISwallowsBoot", {"-i", "-r"}, usage()},
    {"BaudDigits", {"-b115200", "-r"}, {.baud_rate = 115200, .boot = true}},
    // A rate that is not a whole number is refused, not guessed; one no
    // port takes (0, negative, too low) is refused by the run, before the
    // port opens, with the port's own message.
    {"BaudDigitsThenLetters", {"-b9600baud", "-r"}, {.boot = true, .refusal = not_a_rate("-b9600baud", 'b')}},
    {"BaudLetters", {"-bfast", "-r"}, {.boot = true, .refusal = not_a_rate("-bfast", 'b')}},
    {"BaudEmpty", {"-b", "-r"}, {.boot = true, .refusal = not_a_rate("-b", 'b')}},
    {"BaudSpaceBeforeSign", {"-b -300", "-r"}, {.boot = true, .refusal = not_a_rate("-b -300", 'b')}},
    {"BaudNegative", {"-b-300", "-r"}, {.baud_rate = -300, .boot = true}},
    {"BaudPlusSign", {"-b+9600", "-r"}, {.baud_rate = 9600, .boot = true}},
    {"BaudHuge", {"-b99999999999", "-r"}, {.baud_rate = INT_MAX, .boot = true}},
    {"PortText", {"-c3", "app.hex"}, {.port_text = "3", .file_name = "app.hex"}},
    {"PortPath", {"-c/dev/ttyUSB0", "-r"}, {.port_text = "/dev/ttyUSB0", .boot = true}},
    {"EmptyPortText",
     {"-c", "-r"},
     {.port_text = "",
      .boot = true,
      .refusal = "Fatal: -c needs its port glued to it, with no space: -c" + std::string(example_port_text()) + "\n"}},
    {"EmptyPTextRefusedLikeC",
     {"-p", "-r"},
     {.port_text = "",
      .boot = true,
      .refusal = "Fatal: -p needs its port glued to it, with no space: -p" + std::string(example_port_text()) + "\n"}},
    {"LaterLetterReplacesEarlier", {"-c3", "-c12", "-r"}, {.port_text = "12", .boot = true}},
    {"TopBitOfLetterCleared",
     {"-\xE3"
      "5",
      "-r"},
     {.port_text = "5", .boot = true}},
    {"WholeFlash", {"-B", "-rp", "out.hex"}, {.range_end = IMAGE_SIZE, .read_back = true, .file_name = "out.hex"}},
    {"UnknownLetterIgnored", {"-z42", "app.hex"}, {.file_name = "app.hex", .ignored_options = {"-z42"}}},
    {"UnknownLettersWithUsage", {"-x", "-y"}, {.show_usage = true, .ignored_options = {"-x", "-y"}}},
    {"ValueOfINotAnOption", {"-i", "-z", "app.hex"}, {.file_name = "app.hex"}},
    {"AfterFileNotAnOption", {"app.hex", "-z"}, {.file_name = "app.hex", .refusal = after_file("-z", "app.hex")}},
    // A lone dash is standard input, as the file to write; never a file to
    // read the flash into.
    {"LoneDashIsTheFile", {"-v", "-"}, {.verify_only = true, .file_name = "-"}},
    {"LoneDashThenAnother", {"-", "app.hex"}, {.file_name = "-", .refusal = after_file("app.hex", "-")}},
    {"LoneDashNoReadBackTarget",
     {"-rp", "-"},
     {.read_back = true, .file_name = "-", .refusal = "Fatal: -rp needs a file name to read the flash into\n"}},
    // "--" ends the options: what follows is the file name, dash or not.
    {"EndOfOptions", {"-r", "--", "-app.hex"}, {.boot = true, .file_name = "-app.hex"}},
    {"EndOfOptionsAlone", {"-r", "--"}, {.boot = true}},
    {"EndOfOptionsThenMore", {"--", "app.hex", "-v"}, {.file_name = "app.hex", .refusal = after_file("-v", "app.hex")}},
    // -R and -m are work of their own; only a run that merely watches the
    // line keeps the sync bytes back from the running application.
    {"ResetAlone", {"-R"}, {.reset_wait_ms = 100}},
    {"ResetGluedWait", {"-R250", "app.hex"}, {.file_name = "app.hex", .reset_wait_ms = 250}},
    {"ResetZeroWait", {"-R0", "-r"}, {.boot = true, .reset_wait_ms = 0}},
    {"ResetLongestWait", {"-R10000", "-r"}, {.boot = true, .reset_wait_ms = 10000}},
    // A wait that is no number, or past the bound, is refused: -R99999999
    // would hold the port for more than a day.
    {"ResetWaitNotANumber", {"-Rslow", "-r"}, {.boot = true, .refusal = bad_wait("-Rslow"), .reset_wait_ms = 100}},
    {"ResetNegativeWait", {"-R-5", "-r"}, {.boot = true, .refusal = bad_wait("-R-5"), .reset_wait_ms = 100}},
    {"ResetSignedWait", {"-R+5", "-r"}, {.boot = true, .refusal = bad_wait("-R+5"), .reset_wait_ms = 100}},
    {"ResetWaitTooLong", {"-R10001", "-r"}, {.boot = true, .refusal = bad_wait("-R10001"), .reset_wait_ms = 100}},
    {"ResetWaitHuge", {"-R99999999", "-r"}, {.boot = true, .refusal = bad_wait("-R99999999"), .reset_wait_ms = 100}},
    {"MonitorAloneOnlyWatches", {"-m"}, {.monitor_rate = 19200, .send_sync = false}},
    {"MonitorAtRunRate", {"-b115200", "-m", "-r"}, {.baud_rate = 115200, .boot = true, .monitor_rate = 115200}},
    {"MonitorGluedRate", {"-m9600", "-r", "app.hex"}, {.boot = true, .file_name = "app.hex", .monitor_rate = 9600}},
    {"MonitorRateNotANumber",
     {"-mfast"},
     {.refusal = not_a_rate("-mfast", 'm'), .monitor_rate = 19200, .send_sync = false}},
    {"MonitorRateDigitsThenLetters",
     {"-m12x", "-r"},
     {.boot = true, .refusal = not_a_rate("-m12x", 'm'), .monitor_rate = 19200}},
    {"MonitorRateZero", {"-m0", "-r"}, {.boot = true, .monitor_rate = 0}},
    {"MonitorRateNegative", {"-m-5", "-r"}, {.boot = true, .monitor_rate = -5}},
    {"MonitorAfterBootSyncs", {"-r", "-m"}, {.boot = true, .monitor_rate = 19200}},
    {"MonitorDoesNotLiftTheReadBackRefusal",
     {"-rp", "-m"},
     {.read_back = true, .refusal = "Fatal: -rp needs a file name to read the flash into\n", .monitor_rate = 19200}},
    // The reset board starts its application, which is watched, not synced.
    {"MonitorAfterResetOnlyWatches", {"-R", "-m"}, {.reset_wait_ms = 100, .monitor_rate = 19200, .send_sync = false}},
    {"MonitorWithFileSyncs", {"-m", "app.hex"}, {.file_name = "app.hex", .monitor_rate = 19200}},
    {"PortWithMonitorOnlyWatches", {"-p5", "-m"}, {.port_text = "5", .monitor_rate = 19200, .send_sync = false}},
    // -g serves the page; the port and rate given with it are where the
    // page starts, and nothing else of a run is refused with it.
    {"PageOnAFreePort", {"-g"}, {.serve_port = 0}},
    {"PageOnAPort", {"-g8080"}, {.serve_port = 8080}},
    {"PageOnTheHighestPort", {"-g65535"}, {.serve_port = 65535}},
    {"PageStartsWithPortAndRate", {"-c3", "-b115200", "-g"}, {.port_text = "3", .baud_rate = 115200, .serve_port = 0}},
    // A job's option beside -g would be dropped: the page is given its job,
    // and -R, -B, -m its settings, in the browser.
    {"PageTakesNoReadBack", {"-g", "-rp"}, {.read_back = true, .refusal = not_for_page("-rp"), .serve_port = 0}},
    {"PageTakesNoReset", {"-R", "-g"}, {.refusal = not_for_page("-R"), .reset_wait_ms = 100, .serve_port = 0}},
    {"PageTakesNoWholeFlash", {"-g", "-B"}, {.range_end = IMAGE_SIZE, .refusal = not_for_page("-B"), .serve_port = 0}},
    {"PageTakesNoStart", {"-g", "-r"}, {.boot = true, .refusal = not_for_page("-r"), .serve_port = 0}},
    // Nor does it take -P, which its runs would not keep.
    {"PageTakesNoFixedPauses", {"-g", "-P"}, {.fixed_pauses = true, .refusal = not_for_page("-P"), .serve_port = 0}},
    {"PagePortBeyondRange", {"-g65536"}, {.refusal = "Fatal: -g65536 is not a port number (0 to 65535)\n"}},
    {"PagePortWithLetters", {"-g80x"}, {.refusal = "Fatal: -g80x is not a port number (0 to 65535)\n"}},
    {"PagePortSigned", {"-g-1"}, {.refusal = "Fatal: -g-1 is not a port number (0 to 65535)\n"}},
    // The page's command line is checked as a run's: a value -g would
    // otherwise take silently (-bfast as 19200) is refused.
    {"PageRateChecked", {"-g", "-bfast"}, {.refusal = not_a_rate("-bfast", 'b'), .serve_port = 0}},
    {"PageResetWaitChecked",
     {"-R99999", "-g"},
     {.refusal = bad_wait("-R99999"), .reset_wait_ms = 100, .serve_port = 0}},
    {"PageRValueChecked", {"-g", "-rx"}, {.refusal = "Fatal: unknown option -rx" + UNKNOWN_R, .serve_port = 0}},
    {"PageMonitorRateChecked",
     {"-g", "-mfoo"},
     {.refusal = not_a_rate("-mfoo", 'm'), .monitor_rate = 19200, .send_sync = false, .serve_port = 0}},
    {"PageTakesNoFile",
     {"-g", "app.hex"},
     {.file_name = "app.hex", .refusal = not_for_page("app.hex"), .serve_port = 0}},
    {"HelpWinsOverPage", {"-g", "-h"}, usage()},
};

// Named cases print by name, not as the bytes of the struct.
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

// Holds no state of its own; it ties the table's row type to the parameterized test.
class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

// Puts a program name before the row's arguments, interprets the list once and compares the result
// field by field. EXPECT is used throughout, so one failing row reports all its wrong fields
// together.
TEST_P(CommandLineTest, DecidesTheRun) {
    const CommandLineCase& c = GetParam();
    // The interpreter expects the program name at index 0, as in argv. Without it the first real
    // argument would be taken for that name.
    std::vector<const char*> arguments{"vorlaFlash"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CommandLine result = interpret_command_line(arguments);
    const Expected& e = c.expected;
    // These two are compared before the early return because they matter for usage as well: -x -y
    // shows the usage and still lists both options as ignored.
    EXPECT_EQ(result.show_usage, e.show_usage);
    EXPECT_EQ(result.ignored_options, e.ignored_options);
    // With usage expected, the refusal and the request are left unconstrained.
    if (e.show_usage) return;
    // The refusal as the console words it.
    EXPECT_EQ(result.refusal ? std::optional(console_message(*result.refusal)) : std::nullopt, e.refusal);
    // Compared even when a refusal is expected, which pins down what a refused option leaves in
    // the request.
    const RunRequest& r = result.request;
    EXPECT_EQ(r.port_text, e.port_text);
    EXPECT_EQ(r.baud_rate, e.baud_rate);
    EXPECT_EQ(r.range.start, 0);
    EXPECT_EQ(r.range.end, e.range_end);
    EXPECT_EQ(r.boot, e.boot);
    EXPECT_EQ(r.read_back, e.read_back);
    EXPECT_EQ(r.verify_only, e.verify_only);
    EXPECT_EQ(r.fixed_pauses, e.fixed_pauses);
    EXPECT_EQ(r.file_name, e.file_name);
    EXPECT_EQ(r.reset_wait_ms, e.reset_wait_ms);
    EXPECT_EQ(r.monitor_rate, e.monitor_rate);
    EXPECT_EQ(r.send_sync, e.send_sync);
    // The page's port stands in the command line's result, beside the request and not inside it.
    EXPECT_EQ(result.serve_port, e.serve_port);
}

// Names each test after its row instead of its index, so inserting a row does not rename the tests
// after it.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, ::testing::ValuesIn(COMMAND_LINE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The result is the index of the file name, counted with the program name as 0: -i takes x at 2 as
// its value, -c3 is at 3, -w at 4, and app.hex at 5 ends the parsing.
TEST(ParseCommandLine, StopsAtFileNameAndKeepsValues) {
    const std::vector<const char*> arguments{"vorlaFlash", "-i", "x", "-c3", "-w", "app.hex", "-v"};
    OptionTable options;
    EXPECT_EQ(parse_command_line(arguments, options), 5u);
    EXPECT_EQ(options.value('i'), "x");
    EXPECT_EQ(options.value('c'), "3");
    EXPECT_TRUE(options.given('w'));
    // An option given without a value has an empty one, so only given() can tell it from an option
    // that was left out.
    EXPECT_EQ(options.value('w'), "");
    // The -v stands after the file name and never reaches the table. Refusing it is left to
    // interpret_command_line, as the OptionAfterFileRefused row expects.
    EXPECT_FALSE(options.given('v'));
}

// One table may serve several parses, and an option left from an earlier one must not count as
// given in the next.
TEST(ParseCommandLine, EmptiesTheTableFirst) {
    OptionTable options;
    // Fills the slot directly, standing in for an earlier parse that saw -v with a value.
    options.slots['v'] = "stale";
    const std::vector<const char*> arguments{"vorlaFlash", "-r"};
    parse_command_line(arguments, options);
    EXPECT_FALSE(options.given('v'));
    EXPECT_TRUE(options.given('r'));
}

// No value means that no number could be read at all, which is distinct from a converted 0.
struct DecimalCase {
    const char* text;
    std::optional<int> value;
};

// Leading blanks are skipped, one sign may touch the digits, and conversion ends at the first
// other character, so "123abc" gives 123 but "- 5" gives nothing. Numbers beyond int stop at its
// limits instead of wrapping. This leniency is the function's own: on the command line, -b9600baud
// is expected to be refused.
TEST(ConvertDecimal, BehavesLikePercentD) {
    const DecimalCase cases[] = {
        {"19200", 19200},
        {"123abc", 123},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {" \t42", 42},
        {"+7", 7},
        {"-5", -5},
        {"-", std::nullopt},
        {"- 5", std::nullopt},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"0", 0},
    };
    // The text is quoted in the message so that the empty case and the leading blanks can be seen.
    for (const DecimalCase& c : cases) EXPECT_EQ(convert_decimal(c.text), c.value) << '"' << c.text << '"';
}

// The options that print and end (--help, -h, -?, --version, -l) and -q,
// which only quiets a run.
TEST(ConsoleOptions, PrintAndEndOrQuiet) {
    // The flags of a row are read by position: usage, version, list, quiet. The first printing
    // option wins, as --version -h shows only the version and -h -l only the usage. -q is no work,
    // so alone it gives the usage with quiet still set. --helpme is not taken as --help but listed
    // as ignored, and the file after it is still accepted.
    const struct {
        std::vector<const char*> arguments;
        bool usage, version, list, quiet;
        std::vector<std::string> ignored;
    } rows[] = {
        {{"--help"}, true, false, false, false, {}},
        {{"--help", "-r", "app.hex"}, true, false, false, false, {}},
        {{"-h"}, true, false, false, false, {}},
        {{"-?"}, true, false, false, false, {}},
        {{"--version"}, false, true, false, false, {}},
        {{"--version", "-h"}, false, true, false, false, {}},
        {{"-l"}, false, false, true, false, {}},
        {{"-l", "-r", "app.hex"}, false, false, true, false, {}},
        {{"-h", "-l"}, true, false, false, false, {}},
        {{"-q"}, true, false, false, true, {}},
        {{"-q", "app.hex"}, false, false, false, true, {}},
        {{"--helpme", "app.hex"}, false, false, false, false, {"--helpme"}},
        {{"--", "app.hex"}, false, false, false, false, {}},
    };
    for (const auto& row : rows) {
        std::vector<const char*> arguments{"vorlaFlash"};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        const CommandLine result = interpret_command_line(arguments);
        // Failures are labelled with the row's first argument, so a row needs at least one, and
        // rows that share it, such as the two for -l, carry the same label.
        const std::string named = row.arguments.front();
        EXPECT_EQ(result.show_usage, row.usage) << named;
        EXPECT_EQ(result.show_version, row.version) << named;
        EXPECT_EQ(result.list_ports, row.list) << named;
        EXPECT_EQ(result.quiet, row.quiet) << named;
        EXPECT_EQ(result.ignored_options, row.ignored) << named;
    }
}

}  // namespace
}  // namespace vorla
