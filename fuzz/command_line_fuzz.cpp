// Arbitrary bytes as a command line: each NUL ends an argument. Every
// argument is a heap block of exactly its length plus the terminator, so ASan
// reports any read past an argument's end. Whatever text the result keeps
// must come from the arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"
#include "fuzz/invariant.hpp"

namespace {

using vorla::fuzz::require;

constexpr std::string_view PROGRAM_NAME = "vorlaFlash";
constexpr std::size_t OPTION_PREFIX = 2;  // '-' and the letter

std::unique_ptr<char[]> exact_copy(std::string_view text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

class ArgumentVector {
public:
    ArgumentVector(const std::uint8_t* data, std::size_t size) {
        add(PROGRAM_NAME);
        const std::string_view bytes(reinterpret_cast<const char*>(data), size);
        for (std::size_t start = 0; start < bytes.size();) {
            const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
            add(bytes.substr(start, end - start));
            start = end + 1;
        }
    }

    std::span<const char* const> view() const { return pointers_; }

    // The user's arguments, program name excluded, as their full texts.
    std::span<const std::string_view> given() const { return std::span(texts_).subspan(1); }

    bool inside_an_argument(std::string_view text) const {
        // The built-in comparison of pointers into different blocks is
        // unspecified; std::less_equal gives a total order.
        const std::less_equal<const char*> at_most;
        for (std::string_view argument : given()) {
            if (at_most(argument.data(), text.data()) &&
                at_most(text.data() + text.size(), argument.data() + argument.size()))
                return true;
        }
        return false;
    }

private:
    void add(std::string_view text) {
        blocks_.push_back(exact_copy(text));
        pointers_.push_back(blocks_.back().get());
        texts_.emplace_back(blocks_.back().get(), text.size());
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<const char*> pointers_;
    std::vector<std::string_view> texts_;
};

bool is_an_argument(const std::string& text, const ArgumentVector& arguments) {
    for (std::string_view argument : arguments.given())
        if (argument == text) return true;
    return false;
}

bool is_an_option_value(const std::string& text, const ArgumentVector& arguments) {
    for (std::string_view argument : arguments.given())
        if (argument.size() >= OPTION_PREFIX && argument.front() == '-' && argument.substr(OPTION_PREFIX) == text)
            return true;
    return false;
}

void check_option_table(const ArgumentVector& arguments) {
    vorla::OptionTable options;
    vorla::parse_command_line(arguments.view(), options);
    for (const auto& slot : options.slots)
        if (slot) require(arguments.inside_an_argument(*slot), "every option value lies inside one argument");
}

void check_request(const ArgumentVector& arguments) {
    const vorla::CommandLine result = vorla::interpret_command_line(arguments.view());
    if (result.show_usage) return;
    const vorla::RunRequest& request = result.request;
    require(!request.file_name || is_an_argument(*request.file_name, arguments), "the file name is an argument");
    require(request.port_text == vorla::DEFAULT_PORT_TEXT || is_an_option_value(request.port_text, arguments),
            "the port text is the rest of an option argument");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ArgumentVector arguments(data, size);
    check_option_table(arguments);
    check_request(arguments);
    return 0;
}
