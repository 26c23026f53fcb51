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

// Not handed to the browser the tool starts, and never blocking: one
// server thread serves every connection.
SOCKET prepared(SOCKET socket) {
    if (socket != INVALID_SOCKET) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
        u_long on = 1;
        ::ioctlsocket(socket, FIONBIO, &on);
    }
    return socket;
}

bool would_block() {
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

[[noreturn]] void fail_listen(int port, int error) {
    throw Fatal(Failure{.kind = FailureKind::page_not_served,
                        .text = format_text("Winsock error %d", error),
                        .port = std::to_string(port)});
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
    WinsockUse winsock;
    SocketOwner socket{prepared(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))};
};

Connection::Connection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

NativeSocket Connection::native() const { return static_cast<NativeSocket>(handle_->socket.get()); }

long Connection::receive_waiting(char* data, std::size_t size) {
    const int got = ::recv(handle_->socket.get(), data, static_cast<int>(size), 0);
    if (got > 0) return got;
    return got == SOCKET_ERROR && would_block() ? 0 : -1;
}

long Connection::send_now(std::string_view bytes) {
    const int sent = ::send(handle_->socket.get(), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent != SOCKET_ERROR) return sent;
    return would_block() ? 0 : -1;
}

Listener::Listener(int port) : handle_(std::make_unique<Handle>()) {
    const SOCKET socket = handle_->socket.get();
    if (socket == INVALID_SOCKET) fail_listen(port, ::WSAGetLastError());
    // No other program may bind the same address and port and take the
    // page's requests.
    const BOOL on = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail_listen(port, ::WSAGetLastError());
    if (::listen(socket, SOMAXCONN) != 0) fail_listen(port, ::WSAGetLastError());
    int length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail_listen(port, ::WSAGetLastError());
    port_ = ntohs(address.sin_port);
}

Listener::~Listener() = default;

NativeSocket Listener::native() const { return static_cast<NativeSocket>(handle_->socket.get()); }

std::optional<Connection> Listener::accept_waiting() {
    const SOCKET socket = prepared(::accept(handle_->socket.get(), nullptr, nullptr));
    if (socket == INVALID_SOCKET) return std::nullopt;
    return Connection(std::make_unique<Connection::Handle>(socket));
}

void wait_for_sockets(std::vector<SocketWatch>& watches, int wait_ms) {
    std::vector<WSAPOLLFD> entries;
    entries.reserve(watches.size());
    for (const SocketWatch& watch : watches) {
        WSAPOLLFD entry{};
        entry.fd = static_cast<SOCKET>(watch.socket);
        entry.events = watch.for_writing ? POLLWRNORM : POLLRDNORM;
        entries.push_back(entry);
    }
    const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), wait_ms);
    for (std::size_t i = 0; i < watches.size(); ++i) watches[i].ready = ready > 0 && entries[i].revents != 0;
}

}  // namespace vorla::web
