/*
 * Serves the page's TCP connections through Winsock. Building a Listener starts Winsock, then
 * binds and listens on the loopback address, and any failure there ends in a thrown Fatal.
 * accept_within polls the listening socket and wraps what it accepts in a Connection, whose
 * receive polls in the same way before it reads. Handles own their sockets, so destroying or
 * unwinding closes them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/fatal.hpp"
#include "web/socket.hpp"

namespace vorla::web {

namespace {

// Only a successful WSAStartup is matched by a WSACleanup. A failed start isn't reported here: the
// socket call after it fails, and the Listener constructor throws.
class WinsockUse {
public:
    WinsockUse() {
        WSADATA data;
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockUse() {
        if (started_) ::WSACleanup();
    }
    WinsockUse(const WinsockUse&) = delete;
    WinsockUse& operator=(const WinsockUse&) = delete;

private:
    bool started_ = false;
};

class SocketOwner {
public:
    explicit SocketOwner(SOCKET socket) : socket_(socket) {}
    ~SocketOwner() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;
    SOCKET get() const { return socket_; }

private:
    SOCKET socket_;
};

// WSAPoll gives 0 on a timeout and a negative value on an error; both come out as false. A closed
// peer also wakes the poll, so recv gets to report it.
bool readable_within(SOCKET socket, int wait_ms) {
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = POLLRDNORM;
    return ::WSAPoll(&entry, 1, wait_ms) > 0;
}

[[noreturn]] void fail_listen(int port, int error) {
    throw Fatal(Stream::err,
                format_text("Fatal: can't serve the page on 127.0.0.1:%d: Winsock error %d\n", port, error));
}

}  // namespace

// Holds no WinsockUse, so a connection counts on Winsock being kept started elsewhere, as the
// listener does.
struct Connection::Handle {
    explicit Handle(SOCKET accepted) : socket(accepted) {}
    SocketOwner socket;
};

// Winsock is started before the socket is made and ended after it is closed.
struct Listener::Handle {
    // Members are built in this order and destroyed in reverse, so swapping them would break the
    // rule above.
    WinsockUse winsock;
    SocketOwner socket{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
};

Connection::Connection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

int Connection::receive(char* data, std::size_t size, int wait_ms) {
    if (!readable_within(handle_->socket.get(), wait_ms)) return 0;
    const int got = ::recv(handle_->socket.get(), data, static_cast<int>(size), 0);
    return got == SOCKET_ERROR ? -1 : got;
}

bool Connection::send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // One send may take only part: of 1000 bytes with 600 taken, the next call starts at
        // offset 600 with 400 left.
        const int now = ::send(handle_->socket.get(), bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        if (now <= 0) return false;
        sent += static_cast<std::size_t>(now);
    }
    return true;
}

Listener::Listener(int port) : handle_(std::make_unique<Handle>()) {
    const SOCKET socket = handle_->socket.get();
    if (socket == INVALID_SOCKET) fail_listen(port, ::WSAGetLastError());
    // Not handed to the browser the tool starts.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    // No other program may bind the same address and port and take the
    // page's requests.
    const BOOL on = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    // The exclusive option has to be set before this call to have effect.
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail_listen(port, ::WSAGetLastError());
    if (::listen(socket, SOMAXCONN) != 0) fail_listen(port, ::WSAGetLastError());
    int length = sizeof address;
    // Overwrites the requested address with the bound one, so port 0 becomes the port picked.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail_listen(port, ::WSAGetLastError());
    port_ = ntohs(address.sin_port);
}

Listener::~Listener() = default;

std::optional<Connection> Listener::accept_within(int wait_ms) {
    if (!readable_within(handle_->socket.get(), wait_ms)) return std::nullopt;
    const SOCKET socket = ::accept(handle_->socket.get(), nullptr, nullptr);
    // A connection can be gone again between the poll and accept; the caller sees that as a
    // timeout.
    if (socket == INVALID_SOCKET) return std::nullopt;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return Connection(std::make_unique<Connection::Handle>(socket));
}

}  // namespace vorla::web
