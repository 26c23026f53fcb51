#include "app/json_reporter.hpp"

#include <nlohmann/json.hpp>

#include "app/run.hpp"

namespace vorla {

namespace {

using Json = nlohmann::ordered_json;

Json named(const char* event) { return Json{{"event", event}}; }

void add_failure(Json& object, const Failure& failure) {
    object["kind"] = kind_name(failure.kind);
    object["subject"] = subject_name(subject_of(failure.kind));
    if (!failure.file.empty()) object["file"] = failure.file;
    if (failure.line > 0) object["line"] = failure.line;
    if (!failure.text.empty()) object["text"] = failure.text;
    if (!failure.port.empty()) object["port"] = failure.port;
    if (failure.rate > 0) object["rate"] = failure.rate;
    if (!failure.option.empty()) object["option"] = failure.option;
    if (failure.limit > 0) object["limit"] = failure.limit;
    switch (failure.kind) {
        case FailureKind::application_too_big:
        case FailureKind::page_not_answered:
        case FailureKind::interrupted_before_writing:
        case FailureKind::interrupted_while_writing:
        case FailureKind::interrupted_while_reading:
        case FailureKind::interrupted_reading_before_write:
        case FailureKind::interrupted_while_verifying:
        case FailureKind::interrupted_before_reading:
            object["address"] = failure.address;
            break;
        case FailureKind::reset_vector_not_rjmp:
            object["word"] = failure.word;
            break;
        case FailureKind::no_answer:
            object["frames"] = failure.frames;
            break;
        case FailureKind::went_quiet:
            object["frames"] = failure.frames;
            object["written"] = failure.written;
            break;
        case FailureKind::not_the_bootloader_at_write:
        case FailureKind::not_the_bootloader_at_start:
        case FailureKind::not_the_bootloader_at_verify:
            object["bytes"] = failure.bytes;
            break;
        case FailureKind::port_not_opened:
            object["reason"] = reason_name(failure.reason);
            break;
        default:
            break;
    }
    // Whether a read-back's file was there: what the run left of it.
    const bool about_backup = failure.kind == FailureKind::interrupted_while_reading ||
                              failure.kind == FailureKind::interrupted_before_reading;
    if (!failure.partial.empty()) object["partial"] = failure.partial;
    if (!failure.partial.empty() || about_backup) object["existed"] = failure.existed;
}

Json ports_of(const std::vector<PortEntry>& ports) {
    Json list = Json::array();
    for (const PortEntry& port : ports)
        list.push_back({{"name", port.name}, {"target", port.target}, {"description", port.description}});
    return list;
}

// Each event's own fields after its name.
struct Fields {
    Json& object;

    void operator()(const UsageShown&) const {}
    void operator()(const VersionShown&) const { object["version"] = VORLA_VERSION; }
    void operator()(const PortsListed& listed) const { object["ports"] = ports_of(listed.ports); }
    void operator()(const OptionIgnored& ignored) const { object["argument"] = ignored.argument; }
    void operator()(const RecordUnsupported& record) const { object["record_type"] = record.record_type; }
    void operator()(const BootloaderAreaDiffers& differs) const { object["page"] = differs.page; }
    void operator()(const PacingChosen& pacing) const {
        object["pacing"] = pacing.by_replies ? "replies" : "fixed_pauses";
        object["why"] = pacing_cause_name(pacing.cause);
        object["firmware_rate"] = pacing.firmware_rate ? Json(*pacing.firmware_rate) : Json(nullptr);
    }
    void operator()(const PassStarted& started) const {
        object["pass"] = pass_name(started.pass);
        object["pages"] = started.pages;
    }
    void operator()(const PageStarted& page) const {
        object["pass"] = pass_name(page.pass);
        object["address"] = page.address;
    }
    void operator()(const PageDone& page) const {
        object["pass"] = pass_name(page.pass);
        object["address"] = page.address;
    }
    void operator()(const PassEnded& ended) const {
        object["pass"] = pass_name(ended.pass);
        object["seconds"] = std::chrono::duration<double>(ended.elapsed).count();
    }
    void operator()(const WriteReply& reply) const {
        object["reply"] = reply.reply ? Json(*reply.reply) : Json(nullptr);
    }
    void operator()(const VerifyStarted&) const {}
    void operator()(const VerifyDifference& difference) const {
        object["address"] = difference.address;
        object["written"] = difference.written;
        object["read"] = difference.read;
    }
    void operator()(const BytesNotRead& bytes) const {
        object["first_address"] = bytes.first_address;
        object["last_address"] = bytes.last_address;
    }
    void operator()(const ReadTimedOut&) const {}
    void operator()(const ReplyDisturbed& disturbed) const { object["address"] = disturbed.address; }
    void operator()(const VerifyResult& result) const { object["errors"] = result.errors; }
    void operator()(const ChipAlreadyHeld&) const {}
    void operator()(const ApplicationHeldBack&) const {}
    void operator()(const ApplicationNotStarted&) const {}
    void operator()(const ReadResult& result) const {
        object["file"] = result.path;
        object["unread_pages"] = result.unread_pages;
        object["first_word"] = result.foreign_first_word ? Json(*result.foreign_first_word) : Json(nullptr);
        object["partial"] = result.partial ? Json(*result.partial) : Json(nullptr);
        object["existed"] = result.existed;
    }
    void operator()(const AnsweredLate& late) const { object["reset_asked"] = late.reset_asked; }
    void operator()(const ModemLinesRefused&) const {}
    void operator()(const MonitorStarted&) const {}
    void operator()(const RunFailed& failed) const {
        add_failure(object, failed.failure);
        object["status"] = failed.status;
    }
    void operator()(const UnexpectedFailure& failure) const {
        object["kind"] = "unexpected";
        object["text"] = failure.what;
    }
};

}  // namespace

std::string bytes_as_characters(std::string_view bytes) {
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

JsonReporter::JsonReporter(std::FILE* out) : out_(out) {
    Json start = named("start");
    start["schema"] = JSON_SCHEMA_VERSION;
    start["version"] = VORLA_VERSION;
    write(start.dump());
}

// A file name need not be UTF-8: its bytes JSON cannot carry become U+FFFD.
bool JsonReporter::write(const std::string& line) {
    const bool written = std::fputs(line.c_str(), out_) >= 0 && std::fputc('\n', out_) != EOF;
    return std::fflush(out_) == 0 && written;
}

void JsonReporter::report(const Event& event) {
    Json object = named(event_name(event));
    std::visit(Fields{object}, event);
    write(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool JsonReporter::monitored(std::span<const std::uint8_t> bytes) {
    Json object = named("board");
    object["text"] = bytes_as_characters(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return write(object.dump());
}

MonitorInput JsonReporter::monitor_input() { return {}; }

void JsonReporter::end(int status) {
    Json object = named("end");
    object["status"] = status;
    write(object.dump());
}

int run_as_json_lines(const CommandLine& command_line, const Console& console, ByteLink& line) {
    JsonReporter json(console.out);
    const int status = report_failures([&] { return run_vorlaflash(command_line, json, line); }, json);
    json.end(status);
    return status;
}

}  // namespace vorla
