#include "web/server.hpp"

#include <array>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "link/port_list.hpp"
#include "web/page.hpp"

namespace vorla::web {

namespace {

const std::map<std::string, Job> JOBS = {
    {"flash", Job::flash}, {"verify", Job::verify}, {"readback", Job::read_back}, {"start", Job::start}};
// Every parameter a run takes; anything else, such as a file's name on the
// machine, makes the request a bad one.
const std::array<std::string, 7> RUN_PARAMETERS = {"token", "job", "port", "baud", "reset", "whole", "name"};

// How often a stream sends what is new at most, and a beat at least: the
// page takes a stream silent for a few beats as a tool that is gone.
constexpr auto STREAM_BATCH = std::chrono::milliseconds(150);
constexpr auto STREAM_BEAT = std::chrono::seconds(1);

// The run's events and the board's bytes as server-sent events, each the
// state /events answers with, from where the page had got to.
class EventStream : public Stream {
public:
    EventStream(const Session& session, std::chrono::steady_clock::time_point& last_sent, std::size_t since,
                std::uint64_t board)
        : session_(session), last_sent_(last_sent), since_(since), board_(board) {}

    std::string next(std::chrono::steady_clock::time_point now) override {
        if (now - sent_at_ < STREAM_BATCH) return "";
        std::string state = session_.events_since(since_, board_);
        const nlohmann::json parsed = nlohmann::json::parse(state);
        const auto next = parsed["next"].get<std::size_t>();
        const auto board = parsed["board"]["next"].get<std::uint64_t>();
        const std::string shown_state = parsed["busy"].dump() + parsed["watching"].dump();
        const bool news = next != since_ || board != board_ || shown_state != shown_state_;
        if (!news && now - sent_at_ < STREAM_BEAT) return "";
        since_ = next;
        board_ = board;
        shown_state_ = shown_state;
        sent_at_ = now;
        last_sent_ = now;
        return "data: " + state + "\n\n";
    }

private:
    const Session& session_;
    std::chrono::steady_clock::time_point& last_sent_;
    std::size_t since_;
    std::uint64_t board_;
    std::string shown_state_;
    std::chrono::steady_clock::time_point sent_at_{};
};

Response json_response(const nlohmann::json& body) {
    return Response{OK, "application/json", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "",
                    nullptr};
}

std::string parameter(const Request& request, const std::string& name) {
    const auto found = request.query.find(name);
    return found == request.query.end() ? std::string() : found->second;
}

bool only_known_parameters(const Request& request) {
    for (const auto& [name, value] : request.query)
        if (std::find(RUN_PARAMETERS.begin(), RUN_PARAMETERS.end(), name) == RUN_PARAMETERS.end()) return false;
    return true;
}

std::size_t since_of(const Request& request) {
    const auto since = convert_decimal(parameter(request, "since"));
    return since && *since > 0 ? static_cast<std::size_t>(*since) : 0;
}

// Counted since the session began: beyond what an int holds after two days
// of a talking board.
std::uint64_t board_of(const Request& request) {
    const std::string text = parameter(request, "board");
    std::uint64_t board = 0;
    std::from_chars(text.data(), text.data() + text.size(), board);
    return board;
}

bool is_flag(const std::string& value) { return value.empty() || value == "0" || value == "1"; }

}  // namespace

Response PageServer::answer(const Request& request) {
    if (const auto refusal = refusal_of(request, launch_)) return refusal_response(*refusal);
    return route(request);
}

Response PageServer::route(const Request& request) {
    struct Route {
        const char* method;
        const char* path;
    };
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (request.path == "/") {
        if (!get) return refusal_response(METHOD_NOT_ALLOWED);
        ++pages_served_;
        return Response{OK, "text/html; charset=utf-8", PAGE_HTML, "", nullptr};
    }
    if (request.path == "/ports") return get ? ports() : refusal_response(METHOD_NOT_ALLOWED);
    if (request.path == "/events") {
        if (!get) return refusal_response(METHOD_NOT_ALLOWED);
        last_polled_ = std::chrono::steady_clock::now();
        return Response{OK, "application/json", session_.events_since(since_of(request), board_of(request)), "",
                        nullptr};
    }
    if (request.path == "/stream") return get ? event_stream(request) : refusal_response(METHOD_NOT_ALLOWED);
    if (request.path == "/readback.hex") {
        if (!get) return refusal_response(METHOD_NOT_ALLOWED);
        const auto text = session_.read_back_text();
        if (!text) return refusal_response(NOT_FOUND);
        return Response{OK, "application/octet-stream", *text, "attachment; filename=\"readback.hex\"", nullptr};
    }
    if (request.path == "/run") return post ? start_job(request) : refusal_response(METHOD_NOT_ALLOWED);
    if (request.path == "/check") return post ? check_upload(request) : refusal_response(METHOD_NOT_ALLOWED);
    if (request.path == "/monitor") {
        if (!post) return refusal_response(METHOD_NOT_ALLOWED);
        if (request.body.size() > MAX_BOARD_INPUT_BYTES) return refusal_response(PAYLOAD_TOO_LARGE);
        return session_.send_to_board(request.body) ? json_response({{"sent", request.body.size()}})
                                                    : refusal_response(CONFLICT);
    }
    if (request.path == "/quit") {
        if (!post) return refusal_response(METHOD_NOT_ALLOWED);
        if (session_.busy()) return refusal_response(CONFLICT);
        quit_asked_ = true;
        return json_response({{"quit", true}});
    }
    return refusal_response(NOT_FOUND);
}

Response PageServer::start_job(const Request& request) {
    const auto job = JOBS.find(parameter(request, "job"));
    const auto baud = convert_decimal(parameter(request, "baud"));
    const std::string reset = parameter(request, "reset");
    const std::string whole = parameter(request, "whole");
    if (job == JOBS.end() || !baud || *baud <= 0 || parameter(request, "port").empty() || !is_flag(reset) ||
        !is_flag(whole) || !only_known_parameters(request))
        return refusal_response(BAD_REQUEST);
    const bool takes_file = job->second == Job::flash || job->second == Job::verify;
    if (takes_file == request.body.empty()) return refusal_response(BAD_REQUEST);
    const JobSettings settings{parameter(request, "port"), *baud, reset == "1", whole == "1"};
    if (!session_.start(job->second, settings, request.body, parameter(request, "name")))
        return refusal_response(CONFLICT);
    return json_response({{"started", true}});
}

Response PageServer::check_upload(const Request& request) const {
    const auto named = session_.bootloader_area_of(request.body);
    if (!named) return json_response({{"bootloader_area", nullptr}});
    return json_response({{"bootloader_area", {{"first", named->first}, {"count", named->count}}}});
}

Response PageServer::event_stream(const Request& request) {
    last_polled_ = std::chrono::steady_clock::now();
    return Response{OK, "text/event-stream", "", "",
                    std::make_shared<EventStream>(session_, last_polled_, since_of(request), board_of(request))};
}

Response PageServer::ports() const {
    nlohmann::json list = nlohmann::json::array();
    for (const PortEntry& entry : list_serial_ports())
        list.push_back({{"name", entry.name}, {"description", entry.description}, {"target", entry.target}});
    return json_response({{"ports", list}, {"port", defaults_.port_text}, {"baud", defaults_.baud_rate}});
}

}  // namespace vorla::web
