#pragma once
// Plain HTTP/1.1 over a loopback socket, one request per connection: the
// tests' side of the page server, and of the browser's driver.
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
// and reads the answer until the server closes the connection.
HttpAnswer http_exchange(int port, const std::string& request);

// A request with Host 127.0.0.1:`port`, the given extra header lines ("Name:
// value\r\n" each), and the body with its length.
std::string http_request(const std::string& method, const std::string& target, int port,
                         const std::string& extra_headers = "", const std::string& body = "");

// A port nobody listens on at the moment, for a server the test starts.
int free_loopback_port();

}  // namespace vorla::testing
