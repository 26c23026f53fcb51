#pragma once
// The page server's sockets: one listener on the loopback address and the
// connections it accepts. One implementation per platform: socket_posix.cpp,
// socket_win32.cpp. The listener never binds anything but 127.0.0.1, so no
// other machine can reach the page.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorla::web {

class Connection {
public:
    struct Handle;
    explicit Connection(std::unique_ptr<Handle> handle);
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;

    // Up to `size` bytes; 0 when the peer closed or nothing came within
    // `wait_ms`, -1 on an error.
    int receive(char* data, std::size_t size, int wait_ms);
    // All of `bytes`, or false.
    bool send_all(const std::string& bytes);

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
    // The next connection, or nothing when none came within `wait_ms`.
    std::optional<Connection> accept_within(int wait_ms);

    struct Handle;

private:
    std::unique_ptr<Handle> handle_;
    int port_ = 0;
};

}  // namespace vorla::web
