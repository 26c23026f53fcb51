#pragma once
// The part of HTTP/1.1 the page needs, read with bounds: a request line,
// headers and a body of a stated length, one request per connection. Pure
// text in, text out, so that every refusal is tested without a socket.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::web {

// Status codes the server answers with; a refusal is one of these and
// nothing else.
enum Status : int {
    OK = 200,
    BAD_REQUEST = 400,
    FORBIDDEN = 403,
    NOT_FOUND = 404,
    METHOD_NOT_ALLOWED = 405,
    CONFLICT = 409,
    PAYLOAD_TOO_LARGE = 413,
    HEADERS_TOO_LARGE = 431,
    NOT_IMPLEMENTED = 501,
};

// The request line and headers together; a browser's are well below it.
constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
// A HEX file for the whole 2 KiB flash is under 6 KiB; comments and long
// line ends leave room, a stray large file does not.
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

struct Request {
    std::string method;
    std::string path;                            // without the query
    std::map<std::string, std::string> query;    // decoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& lower_case_name) const;
};

// Collects one request from the bytes of a connection as they come.
class RequestReader {
public:
    enum class State { incomplete, complete, refused };

    State take(std::string_view bytes);
    State state() const { return state_; }
    const Request& request() const { return request_; }
    // Why it was refused (413, 431, 400, ...).
    int refusal() const { return refusal_; }

private:
    State refuse(int status);
    State parse_head(std::string_view head);

    State state_ = State::incomplete;
    int refusal_ = 0;
    std::string buffer_;
    std::optional<std::size_t> body_length_;
    Request request_;
};

// "%41" and "+" in a query value or name decoded; nothing for a broken escape.
std::optional<std::string> decode_query_text(std::string_view text);

// An answer that goes on after its head (server-sent events): asked on each
// turn of the server for what is to go out next.
class Stream {
public:
    virtual ~Stream() = default;
    // The bytes to send now; empty when there is nothing yet.
    virtual std::string next(std::chrono::steady_clock::time_point now) = 0;
};

struct Response {
    int status = OK;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    // "Content-Disposition" for downloads; empty for none.
    std::string disposition;
    // For a stream: what follows the head, instead of a body.
    std::shared_ptr<Stream> stream;
};

// The response with its headers, closing the connection after it (a
// stream's when it ends).
std::string format_response(const Response& response);

// The plain answer to a refused request: the status and its reason.
Response refusal_response(int status);

}  // namespace vorla::web
