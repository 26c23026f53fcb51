// The README and the manual page tell the same story: every message the
// README's message table lists appears in the manual page as man shows it,
// and every option the tool's usage text names is explained in both.
// Example values may differ between the two (an address, a count, a file
// name, "..." for a name), the words may not.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

constexpr const char* MESSAGE_TABLE_HEADING = "### Messages";

std::string text_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The code spans in the first column of each row of the message table.
std::vector<std::string> readme_messages(const std::string& readme) {
    std::vector<std::string> messages;
    std::istringstream lines(readme.substr(readme.find(MESSAGE_TABLE_HEADING)));
    std::string line;
    std::getline(lines, line);
    bool in_table = false;
    while (std::getline(lines, line)) {
        if (!line.starts_with("|")) {
            if (in_table) break;
            continue;
        }
        in_table = true;
        const std::string first_column = line.substr(1, line.find(" |", 1));
        for (std::size_t open = first_column.find('`'); open != std::string::npos;) {
            const std::size_t close = first_column.find('`', open + 1);
            if (close == std::string::npos) break;
            messages.push_back(first_column.substr(open + 1, close - open - 1));
            open = first_column.find('`', close + 1);
        }
    }
    return messages;
}

// A pattern for the message with its example values left open: "...", a
// number (decimal or hex, as a word), a single capital standing for one (N),
// a file name; white space matches any run of it.
std::string pattern_for(const std::string& message) {
    static const std::regex placeholder(
        R"(\.\.\.|\b[0-9A-Fa-f]*[0-9][0-9A-Fa-f]*\b|\b[A-Z]\b|[A-Za-z0-9_-]+\.hex(\.partial)?)");
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    std::size_t done = 0;
    const auto literal = [&](const std::string& text) {
        const std::string escaped = std::regex_replace(text, special, R"(\$&)");
        pattern += std::regex_replace(escaped, std::regex(R"(\s+)"), R"(\s+)");
    };
    for (auto match = std::sregex_iterator(message.begin(), message.end(), placeholder);
         match != std::sregex_iterator(); ++match) {
        literal(message.substr(done, static_cast<std::size_t>(match->position()) - done));
        pattern += R"(\S*)";
        done = static_cast<std::size_t>(match->position() + match->length());
    }
    literal(message.substr(done));
    return pattern;
}

TEST(Documentation, PatternLeavesExampleValuesOpen) {
    const std::regex pattern(pattern_for("Interrupted while reading page 0340: out.hex was left as it was."));
    EXPECT_TRUE(std::regex_search("Interrupted while reading page 06a0: file.hex was left as it was.", pattern));
    EXPECT_FALSE(std::regex_search("Interrupted while reading page 06a0: file.hex was not written.", pattern));
    EXPECT_TRUE(
        std::regex_search("Fatal: can't open file:name", std::regex(pattern_for("Fatal: can't open file:..."))));
}

// The page as a user reads it, in plain ASCII, one paragraph a line.
ProcessResult manual_page() {
    return run_process({"env", "LC_ALL=C", "MANPAGER=cat", "MANWIDTH=1000", "man", "-l", VORLA_MANUAL_PAGE});
}

TEST(Documentation, EveryReadmeMessageIsInTheManualPage) {
    const std::vector<std::string> messages = readme_messages(text_of(VORLA_SOURCE_DIR "/README.md"));
    ASSERT_GT(messages.size(), 20U) << "the README's message table was not found";
    const ProcessResult page = manual_page();
    ASSERT_EQ(page.status, 0) << page.err;
    for (const std::string& message : messages)
        EXPECT_TRUE(std::regex_search(page.out, std::regex(pattern_for(message))))
            << "README lists \"" << message << "\"; the manual page does not";
}

// The options as the tool's usage text names them ("-rp", "-b", "--version"),
// each then looked for in the README's option table and the manual page.
TEST(Documentation, EveryOptionOfTheUsageTextIsExplained) {
    const ProcessResult usage = run_process({VORLAFLASH_PATH, "--help"});
    ASSERT_EQ(usage.status, 0) << usage.err;
    static const std::regex option_line(R"(^  (-[-a-zA-Z?]+))");
    std::vector<std::string> options;
    std::istringstream lines(usage.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, option_line)) options.push_back(match[1]);
    }
    ASSERT_GT(options.size(), 10U) << usage.out;
    const std::string readme = text_of(VORLA_SOURCE_DIR "/README.md");
    const std::string table = readme.substr(readme.find("| option | effect |"));
    const ProcessResult page = manual_page();
    ASSERT_EQ(page.status, 0) << page.err;
    for (const std::string& named : options) {
        const std::string option = std::regex_replace(named, std::regex(R"([?])"), R"(\?)");
        EXPECT_TRUE(std::regex_search(table, std::regex("\\| [^\\n]*`" + option + "[`\\[<]")))
            << "README's option table does not explain " << named;
        EXPECT_TRUE(std::regex_search(page.out, std::regex("\\n {7}([^\\n]*, )?" + option + "[a-z\\[,\\n ]")))
            << "the manual page's option list does not explain " << named;
    }
}

}  // namespace
}  // namespace vorla
