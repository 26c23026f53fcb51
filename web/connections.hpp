#pragma once
// The page's connections, served side by side by one thread: none waits for
// another, however slowly it sends or reads. Each has a deadline for its
// request and one for its answer (a stream: for each batch); their number
// is bounded, and when the bound is reached the one that has been quiet
// longest is closed first, one still sending its request before one being
// answered. Streams have a bound of their own, and one whose reader stops
// taking its bytes is closed.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>

#include "web/http.hpp"
#include "web/socket.hpp"

namespace vorla::web {

// Open connections at most. A browser keeps a handful; the rest is room for
// connections nobody uses, which are closed to make room for new ones.
constexpr std::size_t MAX_CONNECTIONS = 128;
// From the accept to the request's last byte: a browser sends it at once.
constexpr std::chrono::milliseconds REQUEST_DEADLINE{2000};
// From the answer's first byte to its last: the largest is a few tens of kB.
// A stream has it from the last bytes its reader took.
constexpr std::chrono::milliseconds RESPONSE_DEADLINE{5000};
// Streams open at most: a page holds one; a new one beyond this closes the
// oldest, as a tab reloaded leaves its old one behind for a while.
constexpr std::size_t MAX_STREAMS = 8;
// How often a stream is asked for more.
constexpr std::chrono::milliseconds STREAM_TURN{100};

class ConnectionPool {
public:
    using Answer = std::function<Response(const Request&)>;
    ConnectionPool(Listener& listener, Answer answer) : listener_(listener), answer_(std::move(answer)) {}

    // Waits up to `wait_ms` for something to do, and does what there is.
    void serve_for(int wait_ms);
    std::size_t open_connections() const { return clients_.size(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Client {
        explicit Client(Connection accepted, Clock::time_point now)
            : connection(std::move(accepted)), deadline(now + REQUEST_DEADLINE), last_heard(now) {}
        Connection connection;
        RequestReader reader;
        std::string answer;  // empty while the request is read
        std::size_t sent = 0;
        std::shared_ptr<Stream> stream;  // an answer that goes on
        Clock::time_point deadline;
        Clock::time_point last_heard;
    };
    using Clients = std::list<Client>;

    int wait_ms_until_next_deadline(int wait_ms, Clock::time_point now) const;
    void accept_waiting(Clock::time_point now);
    void make_room();
    // False when the connection is done with (answered, gone or failed).
    bool read_from(Client& client, Clock::time_point now);
    bool write_to(Client& client, Clock::time_point now);
    // A stream's next bytes, taken on; false when it is to close.
    bool take_from_stream(Client& client, Clock::time_point now);
    void close_oldest_stream(Clock::time_point now);
    bool peer_still_there(Client& client);

    Listener& listener_;
    Answer answer_;
    Clients clients_;
};

}  // namespace vorla::web
