#include "web/http.hpp"

#include <algorithm>
#include <cctype>

#include "common/fatal.hpp"

namespace vorla::web {

namespace {

constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::string_view LINE_END = "\r\n";

std::string lower_case(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a=1&b=2" into the map; false for a broken escape.
bool parse_query(std::string_view text, std::map<std::string, std::string>& query) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('&'), text.size());
        const std::string_view pair = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (pair.empty()) continue;
        const std::size_t equals = std::min(pair.find('='), pair.size());
        const auto name = decode_query_text(pair.substr(0, equals));
        const auto value = decode_query_text(pair.substr(std::min(equals + 1, pair.size())));
        if (!name || !value) return false;
        query[*name] = *value;
    }
    return true;
}

const char* reason_of(int status) {
    switch (status) {
        case OK:
            return "OK";
        case BAD_REQUEST:
            return "Bad Request";
        case FORBIDDEN:
            return "Forbidden";
        case NOT_FOUND:
            return "Not Found";
        case METHOD_NOT_ALLOWED:
            return "Method Not Allowed";
        case CONFLICT:
            return "Conflict";
        case PAYLOAD_TOO_LARGE:
            return "Payload Too Large";
        case HEADERS_TOO_LARGE:
            return "Request Header Fields Too Large";
        case NOT_IMPLEMENTED:
            return "Not Implemented";
        default:
            return "Error";
    }
}

}  // namespace

std::optional<std::string> Request::header(const std::string& lower_case_name) const {
    const auto found = headers.find(lower_case_name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> decode_query_text(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] != '%') {
            decoded += text[i];
        } else {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return decoded;
}

RequestReader::State RequestReader::refuse(int status) {
    refusal_ = status;
    return state_ = State::refused;
}

RequestReader::State RequestReader::parse_head(std::string_view head) {
    const std::size_t line_end = head.find(LINE_END);
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) return refuse(BAD_REQUEST);
    request_.method = std::string(line.substr(0, first_space));
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    if (!line.substr(last_space + 1).starts_with("HTTP/1.")) return refuse(BAD_REQUEST);
    const std::size_t question = std::min(target.find('?'), target.size());
    request_.path = std::string(target.substr(0, question));
    if (question < target.size() && !parse_query(target.substr(question + 1), request_.query))
        return refuse(BAD_REQUEST);

    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(LINE_END), rest.size());
        const std::string_view header = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 2, rest.size()));
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos || colon == 0) return refuse(BAD_REQUEST);
        const std::string name = lower_case(header.substr(0, colon));
        // A repeated Host or Origin could pass one check and mean another.
        if (request_.headers.count(name)) return refuse(BAD_REQUEST);
        request_.headers[name] = std::string(trimmed(header.substr(colon + 1)));
    }
    if (request_.header("transfer-encoding")) return refuse(NOT_IMPLEMENTED);
    const auto length = request_.header("content-length");
    if (!length) {
        body_length_ = 0;
        return state_;
    }
    if (length->empty() || length->size() > 9 ||
        !std::all_of(length->begin(), length->end(), [](unsigned char c) { return std::isdigit(c); }))
        return refuse(BAD_REQUEST);
    body_length_ = std::stoul(*length);
    if (*body_length_ > MAX_BODY_BYTES) return refuse(PAYLOAD_TOO_LARGE);
    return state_;
}

RequestReader::State RequestReader::take(std::string_view bytes) {
    if (state_ != State::incomplete) return state_;
    buffer_.append(bytes);
    if (!body_length_) {
        const std::size_t head_end = buffer_.find(HEAD_END);
        if (head_end == std::string::npos) return buffer_.size() > MAX_HEAD_BYTES ? refuse(HEADERS_TOO_LARGE) : state_;
        if (head_end > MAX_HEAD_BYTES) return refuse(HEADERS_TOO_LARGE);
        if (parse_head(std::string_view(buffer_).substr(0, head_end)) == State::refused) return state_;
        buffer_.erase(0, head_end + HEAD_END.size());
    }
    if (buffer_.size() > *body_length_) return refuse(BAD_REQUEST);  // one request per connection
    if (buffer_.size() < *body_length_) return state_;
    request_.body = std::move(buffer_);
    return state_ = State::complete;
}

std::string format_response(const Response& response) {
    std::string text = format_text("HTTP/1.1 %d %s\r\n", response.status, reason_of(response.status));
    text += "Content-Type: " + response.content_type + "\r\n";
    // A stream has no length: it ends when its connection closes.
    if (!response.stream) text += format_text("Content-Length: %zu\r\n", response.body.size());
    if (!response.disposition.empty()) text += "Content-Disposition: " + response.disposition + "\r\n";
    // Nothing is kept: the token is in every address, and the page's state
    // is the running tool's.
    text +=
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "X-Frame-Options: DENY\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Content-Security-Policy: default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
        "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; form-action 'none'\r\n"
        "Connection: close\r\n\r\n";
    return text + response.body;
}

Response refusal_response(int status) {
    return Response{status, "text/plain; charset=utf-8", format_text("%d %s\n", status, reason_of(status)), "",
                    nullptr};
}

}  // namespace vorla::web
