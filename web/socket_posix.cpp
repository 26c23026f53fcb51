#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fatal.hpp"
#include "web/socket.hpp"

namespace vorla::web {

namespace {

// The descriptor closed on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool readable_within(int fd, int wait_ms) {
    // An interrupted wait counts as an empty one: the caller comes back.
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, wait_ms) > 0;
}

// Not inherited by the programs the tool starts (the browser): they must
// not keep the page's port or a connection open. SOCK_CLOEXEC and accept4
// are not on every system the tool builds for.
int close_on_exec(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

[[noreturn]] void fail_listen(int port, int error) {
    throw Fatal(Stream::err,
                format_text("Fatal: can't serve the page on 127.0.0.1:%d: %s\n", port, std::strerror(error)));
}

}  // namespace

struct Connection::Handle {
    explicit Handle(int accepted) : fd(accepted) {}
    Descriptor fd;
};

struct Listener::Handle {
    Descriptor fd{close_on_exec(::socket(AF_INET, SOCK_STREAM, 0))};
};

Connection::Connection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

int Connection::receive(char* data, std::size_t size, int wait_ms) {
    if (!readable_within(handle_->fd.get(), wait_ms)) return 0;
    const ssize_t got = ::recv(handle_->fd.get(), data, size, 0);
    return got < 0 ? -1 : static_cast<int>(got);
}

bool Connection::send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t now = ::send(handle_->fd.get(), bytes.data() + sent, bytes.size() - sent, 0);
        // SIGPIPE is ignored (common/process.hpp): a gone browser fails here.
        if (now < 0 && errno == EINTR) continue;
        if (now <= 0) return false;
        sent += static_cast<std::size_t>(now);
    }
    return true;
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

std::optional<Connection> Listener::accept_within(int wait_ms) {
    if (!readable_within(handle_->fd.get(), wait_ms)) return std::nullopt;
    const int fd = close_on_exec(::accept(handle_->fd.get(), nullptr, nullptr));
    if (fd < 0) return std::nullopt;
    return Connection(std::make_unique<Connection::Handle>(fd));
}

}  // namespace vorla::web
