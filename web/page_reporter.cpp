#include "web/page_reporter.hpp"

#include <nlohmann/json.hpp>

#include "web/session.hpp"

namespace vorla::web {

namespace {

const char* pass_name(Pass pass) {
    switch (pass) {
        case Pass::write:
            return "write";
        case Pass::verify:
            return "verify";
        case Pass::read_back:
            return "read_back";
    }
    return "";
}

// Bytes as text the page can show: each byte one character (Latin-1), so
// that no byte is lost to an encoding and the JSON stays valid.
std::string as_characters(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

constexpr std::string_view ERROR_BEGINNINGS[] = {"Fatal",
                                                 "Verify Error",
                                                 "Read Error",
                                                 "rs232c TIMEOUT",
                                                 "Line noise",
                                                 "Interrupted",
                                                 "Application not started",
                                                 "The chip stays"};

}  // namespace

LineCatcher::LineCatcher(const std::filesystem::path& path) : file_(std::fopen(path.string().c_str(), "w+b")) {
    if (!file_) throw Fatal(Stream::err, format_text("Fatal: can't create file:%s\n", path.string().c_str()));
}

std::string LineCatcher::take() {
    std::fflush(file_.get());
    const long end = std::ftell(file_.get());
    std::string text(static_cast<std::size_t>(end - taken_), '\0');
    std::fseek(file_.get(), taken_, SEEK_SET);
    text.resize(std::fread(text.data(), 1, text.size(), file_.get()));
    std::fseek(file_.get(), 0, SEEK_END);
    taken_ = end;
    return text;
}

const char* level_of(Stream stream, std::string_view text) {
    if (text.starts_with("Warning")) return "warning";
    for (const std::string_view beginning : ERROR_BEGINNINGS)
        if (text.starts_with(beginning)) return "error";
    return stream == Stream::err && !text.starts_with("Reading") ? "error" : "";
}

// As to a pipe: no progress line, every line.
PageReporter::PageReporter(Session& session, const std::filesystem::path& scratch)
    : session_(session),
      out_(scratch / ".lines.out"),
      err_(scratch / ".lines.err"),
      lines_(Console{out_.stream(), err_.stream()}, ConsoleStyle{}),
      folder_((scratch / "").string()) {}

void PageReporter::pass_on_lines() {
    for (const auto& [stream, catcher] : {std::pair{Stream::out, &out_}, std::pair{Stream::err, &err_}}) {
        std::string text = catcher->take();
        if (text.empty()) continue;
        for (std::size_t at; (at = text.find(folder_)) != std::string::npos;) text.erase(at, folder_.size());
        session_.add_event({{"type", "text"}, {"text", as_characters(text)}, {"level", level_of(stream, text)}});
    }
}

void PageReporter::usage() { show<&ConsoleReporter::usage>(); }

void PageReporter::version() { show<&ConsoleReporter::version>(); }

void PageReporter::ports_listed(const std::vector<PortEntry>& ports) { show<&ConsoleReporter::ports_listed>(ports); }

void PageReporter::ignored_option(const std::string& argument) { show<&ConsoleReporter::ignored_option>(argument); }

void PageReporter::unsupported_record(int record_type) { show<&ConsoleReporter::unsupported_record>(record_type); }

void PageReporter::data_beyond_flash(std::uint64_t first_address) {
    show<&ConsoleReporter::data_beyond_flash>(first_address);
}

void PageReporter::data_in_bootloader_area(int first_address, bool verify_only) {
    show<&ConsoleReporter::data_in_bootloader_area>(first_address, verify_only);
}

void PageReporter::pass_started(Pass pass, int pages) {
    show<&ConsoleReporter::pass_started>(pass, pages);
    session_.add_event({{"type", "pass"}, {"pass", pass_name(pass)}, {"pages", pages}});
}

void PageReporter::page_started(Pass pass, int address) { show<&ConsoleReporter::page_started>(pass, address); }

void PageReporter::page_done(Pass pass, int address) {
    show<&ConsoleReporter::page_done>(pass, address);
    session_.add_event({{"type", "page"}, {"pass", pass_name(pass)}, {"address", address}});
}

void PageReporter::pass_ended(Pass pass, PassTime elapsed) {
    show<&ConsoleReporter::pass_ended>(pass, elapsed);
    session_.add_event({{"type", "pass_end"}, {"pass", pass_name(pass)}});
}

void PageReporter::write_reply(std::optional<std::uint8_t> reply) { show<&ConsoleReporter::write_reply>(reply); }

void PageReporter::verify_started() { show<&ConsoleReporter::verify_started>(); }

void PageReporter::verify_difference(int address, std::uint8_t written, std::uint8_t read) {
    show<&ConsoleReporter::verify_difference>(address, written, read);
}

void PageReporter::bytes_not_read(int first_address, int last_address) {
    show<&ConsoleReporter::bytes_not_read>(first_address, last_address);
}

void PageReporter::verify_result(int errors) { show<&ConsoleReporter::verify_result>(errors); }

void PageReporter::application_held_back() { show<&ConsoleReporter::application_held_back>(); }

void PageReporter::application_not_started() { show<&ConsoleReporter::application_not_started>(); }

void PageReporter::read_result(int unread_pages, std::optional<std::uint16_t> foreign_first_word,
                               const std::string& path, const std::optional<std::string>& partial, bool existed) {
    show<&ConsoleReporter::read_result>(unread_pages, foreign_first_word, path, partial, existed);
}

void PageReporter::read_timed_out() { show<&ConsoleReporter::read_timed_out>(); }

void PageReporter::reply_disturbed(int address) { show<&ConsoleReporter::reply_disturbed>(address); }

void PageReporter::answered_only_after_the_first_frames(bool reset_asked) {
    show<&ConsoleReporter::answered_only_after_the_first_frames>(reset_asked);
}

void PageReporter::modem_lines_refused() { show<&ConsoleReporter::modem_lines_refused>(); }

// The board's bytes go to the monitor pane, not through the console face.
void PageReporter::monitor_started() { session_.watching_began(); }

bool PageReporter::monitored(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    session_.add_event({{"type", "board"}, {"text", as_characters(text)}});
    return true;
}

MonitorInput PageReporter::monitor_input() {
    MonitorInput input;
    input.from_standard_input = false;
    input.bytes = session_.take_board_input(input.stop);
    return input;
}

void PageReporter::failure(const Fatal& fatal) { show<&ConsoleReporter::failure>(fatal); }

void PageReporter::unexpected_failure(const char* what) { show<&ConsoleReporter::unexpected_failure>(what); }

}  // namespace vorla::web
