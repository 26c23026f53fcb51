#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fatal.hpp"
#include "web/descriptor_posix.hpp"
#include "web/socket.hpp"

namespace vorla::web {

namespace {

// Not inherited by the programs the tool starts (the browser): they must
// not keep the page's port or a connection open. Never blocking: one
// server thread serves every connection. SOCK_CLOEXEC, SOCK_NONBLOCK and
// accept4 are not on every system the tool builds for.
int prepared(int fd) {
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

[[noreturn]] void fail_listen(int port, int error) {
    throw Fatal(
        Failure{.kind = FailureKind::page_not_served, .text = std::strerror(error), .port = std::to_string(port)});
}

}  // namespace

struct Connection::Handle {
    explicit Handle(int accepted) : fd(accepted) {}
    Descriptor fd;
};

struct Listener::Handle {
    Descriptor fd{prepared(::socket(AF_INET, SOCK_STREAM, 0))};
};

Connection::Connection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

NativeSocket Connection::native() const { return handle_->fd.get(); }

long Connection::receive_waiting(char* data, std::size_t size) {
    const ssize_t got = ::recv(handle_->fd.get(), data, size, 0);
    if (got > 0) return static_cast<long>(got);
    return got < 0 && would_block(errno) ? 0 : -1;
}

long Connection::send_now(std::string_view bytes) {
    // SIGPIPE is ignored (common/process.hpp): a gone browser fails here.
    const ssize_t sent = ::send(handle_->fd.get(), bytes.data(), bytes.size(), 0);
    if (sent >= 0) return static_cast<long>(sent);
    return would_block(errno) ? 0 : -1;
}

Listener::Listener(int port) : handle_(std::make_unique<Handle>()) {
    const int fd = handle_->fd.get();
    if (fd < 0) fail_listen(port, errno);
    // A fixed port is free again at once after the last run's connections,
    // as users restart with the same -g port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail_listen(port, errno);
    if (::listen(fd, SOMAXCONN) != 0) fail_listen(port, errno);
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail_listen(port, errno);
    port_ = ntohs(address.sin_port);
}

Listener::~Listener() = default;

NativeSocket Listener::native() const { return handle_->fd.get(); }

std::optional<Connection> Listener::accept_waiting() {
    const int fd = prepared(::accept(handle_->fd.get(), nullptr, nullptr));
    if (fd < 0) return std::nullopt;
    return Connection(std::make_unique<Connection::Handle>(fd));
}

void wait_for_sockets(std::vector<SocketWatch>& watches, int wait_ms) {
    std::vector<pollfd> entries;
    entries.reserve(watches.size());
    for (const SocketWatch& watch : watches)
        entries.push_back(
            pollfd{static_cast<int>(watch.socket), static_cast<short>(watch.for_writing ? POLLOUT : POLLIN), 0});
    const int ready = ::poll(entries.data(), static_cast<nfds_t>(entries.size()), wait_ms);
    for (std::size_t i = 0; i < watches.size(); ++i) watches[i].ready = ready > 0 && entries[i].revents != 0;
}

}  // namespace vorla::web
