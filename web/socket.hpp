#pragma once
// The page server's sockets: one listener on the loopback address and the
// connections it accepts, all of them non-blocking, and one wait over them
// all. One implementation per platform: socket_posix.cpp, socket_win32.cpp.
// The listener never binds anything but 127.0.0.1, so no other machine can
// reach the page.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vorla::web {

// A socket as the system names it, for the wait.
using NativeSocket = std::intptr_t;

class Connection {
public:
    struct Handle;
    explicit Connection(std::unique_ptr<Handle> handle);
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;

    // Up to `size` bytes that are waiting now: their count, 0 when none are,
    // -1 when the peer closed or the connection failed.
    long receive_waiting(char* data, std::size_t size);
    // As much of `bytes` as the system takes now: its count (0 when it takes
    // nothing yet), -1 when the connection failed.
    long send_now(std::string_view bytes);
    NativeSocket native() const;

private:
    std::unique_ptr<Handle> handle_;
};

class Listener {
public:
    // Binds 127.0.0.1:`port` (0: a free port the system picks) and listens.
    // Throws Fatal when the port cannot be had.
    explicit Listener(int port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The port as the socket has it, which is the one chosen for port 0.
    int port() const { return port_; }
    // A connection that is waiting to be accepted, or nothing.
    std::optional<Connection> accept_waiting();
    NativeSocket native() const;

    struct Handle;

private:
    std::unique_ptr<Handle> handle_;
    int port_ = 0;
};

// One socket the wait looks at, and what it found.
struct SocketWatch {
    NativeSocket socket;
    bool for_writing = false;  // else for reading (or an accept)
    bool ready = false;        // set by the wait; a closed or failed one is ready
};

// Waits up to `wait_ms` until one of `watches` is ready, and marks which
// are. An interrupted wait returns early with none marked.
void wait_for_sockets(std::vector<SocketWatch>& watches, int wait_ms);

}  // namespace vorla::web
