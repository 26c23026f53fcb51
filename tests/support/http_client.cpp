#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace vorla::testing {

namespace {

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

HttpAnswer parse_answer(const std::string& text) {
    HttpAnswer answer;
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) return answer;
    answer.status = std::stoi(text.substr(9, 3));
    std::size_t at = text.find("\r\n") + 2;
    while (at < head_end) {
        const std::size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end - at);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = end + 2;
    }
    answer.body = text.substr(head_end + 4);
    const auto length = answer.headers.find("content-length");
    if (length != answer.headers.end()) answer.body.resize(std::min(answer.body.size(), std::stoul(length->second)));
    return answer;
}

}  // namespace

HttpAnswer http_exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
    Socket socket;
    if (limit.count() > 0) {
        const timeval wait{static_cast<time_t>(limit.count() / 1000),
                           static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    }
    const sockaddr_in address = loopback(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t now = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A server that refuses a large body may close before it is all sent;
        // its answer is still there to read.
        if (now <= 0) break;
        sent += static_cast<std::size_t>(now);
    }
    std::string text;
    std::array<char, 65536> chunk;
    for (;;) {
        const ssize_t got = ::recv(socket.get(), chunk.data(), chunk.size(), 0);
        if (got <= 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
        // Keep-alive servers (the browser's driver) say how long the body is.
        const HttpAnswer so_far = parse_answer(text);
        const auto length = so_far.headers.find("content-length");
        if (length != so_far.headers.end() && text.size() - (text.find("\r\n\r\n") + 4) >= std::stoul(length->second))
            break;
    }
    return parse_answer(text);
}

std::string http_request(const std::string& method, const std::string& target, int port,
                         const std::string& extra_headers, const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

HeldConnection::HeldConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = loopback(port);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

HeldConnection::~HeldConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void HeldConnection::send(const std::string& bytes) const {
    if (fd_ >= 0) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool HeldConnection::closed() const {
    if (fd_ < 0) return true;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte;
    // An answer the server sent before it closed is still to be read.
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
}

std::string HeldConnection::receive_until(const std::string& text, std::chrono::milliseconds limit) const {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0 && got.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

int free_loopback_port() {
    Socket socket;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

}  // namespace vorla::testing
