#pragma once
// Plain HTTP/1.1 over a loopback socket, one request per connection: the
// tests' side of the page server, and of the browser's driver.
#include <chrono>
#include <map>
#include <string>

namespace vorla::testing {

struct HttpAnswer {
    int status = 0;                              // 0: no answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The header's value; empty when there is none.
    std::string header(const std::string& lower_case_name) const {
        const auto found = headers.find(lower_case_name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Sends `request` as it is (request line, headers, body) to 127.0.0.1:`port`
// and reads the answer until the server closes the connection, or gives up
// (no answer) when a send or a receive waits longer than `limit` (0: never).
HttpAnswer http_exchange(int port, const std::string& request,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(0));

// A request with Host 127.0.0.1:`port`, the given extra header lines ("Name:
// value\r\n" each), and the body with its length.
std::string http_request(const std::string& method, const std::string& target, int port,
                         const std::string& extra_headers = "", const std::string& body = "");

// A connection to 127.0.0.1 that the test holds open as a slow or silent
// client would, sending what it likes when it likes.
class HeldConnection {
public:
    explicit HeldConnection(int port);
    ~HeldConnection();
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

    // Sends `bytes` without waiting for the server.
    void send(const std::string& bytes) const;
    // Whether the server has closed it (or it never connected), without
    // waiting.
    bool closed() const;
    // What the server sends from now until it has sent `text`, has closed,
    // or `limit` has passed.
    std::string receive_until(const std::string& text, std::chrono::milliseconds limit) const;

private:
    int fd_;
};

// A port nobody listens on at the moment, for a server the test starts.
int free_loopback_port();

}  // namespace vorla::testing
