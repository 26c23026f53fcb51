#include "web/connections.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace vorla::web {

namespace {

constexpr std::size_t RECEIVE_CHUNK = 4096;
// Accepted in one turn at most: a flood of new connections still leaves
// each one that came before a turn to be read.
constexpr int ACCEPTS_PER_TURN = 32;

}  // namespace

int ConnectionPool::wait_ms_until_next_deadline(int wait_ms, Clock::time_point now) const {
    for (const Client& client : clients_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - now).count();
        wait_ms = std::min(wait_ms, static_cast<int>(std::max<decltype(left)>(left + 1, 0)));
    }
    return wait_ms;
}

void ConnectionPool::serve_for(int wait_ms) {
    std::vector<SocketWatch> watches{{listener_.native()}};
    for (const Client& client : clients_) watches.push_back({client.connection.native(), !client.answer.empty()});
    wait_for_sockets(watches, wait_ms_until_next_deadline(wait_ms, Clock::now()));

    const Clock::time_point now = Clock::now();
    auto watch = std::next(watches.begin());
    for (auto client = clients_.begin(); client != clients_.end(); ++watch) {
        bool open = now < client->deadline;
        if (open && watch->ready) open = client->answer.empty() ? read_from(*client, now) : write_to(*client);
        client = open ? std::next(client) : clients_.erase(client);
    }
    if (watches.front().ready) accept_waiting(now);
}

void ConnectionPool::accept_waiting(Clock::time_point now) {
    for (int i = 0; i < ACCEPTS_PER_TURN; ++i) {
        std::optional<Connection> connection = listener_.accept_waiting();
        if (!connection) return;
        if (clients_.size() >= MAX_CONNECTIONS) make_room();
        clients_.emplace_back(std::move(*connection), now);
    }
}

// The connection quiet longest goes, one still sending its request before
// one being answered, whose request was whole.
void ConnectionPool::make_room() {
    const auto quieter = [](const Client& a, const Client& b) {
        const bool a_answered = !a.answer.empty();
        const bool b_answered = !b.answer.empty();
        if (a_answered != b_answered) return b_answered;
        return a.last_heard < b.last_heard;
    };
    clients_.erase(std::min_element(clients_.begin(), clients_.end(), quieter));
}

bool ConnectionPool::read_from(Client& client, Clock::time_point now) {
    std::array<char, RECEIVE_CHUNK> chunk;
    const long got = client.connection.receive_waiting(chunk.data(), chunk.size());
    if (got < 0) return false;  // gone before its request was whole: nothing was asked
    if (got == 0) return true;
    client.last_heard = now;
    const RequestReader::State state =
        client.reader.take(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    if (state == RequestReader::State::incomplete) return true;
    const Response response = state == RequestReader::State::refused ? refusal_response(client.reader.refusal())
                                                                     : answer_(client.reader.request());
    client.answer = format_response(response);
    client.deadline = now + RESPONSE_DEADLINE;
    return write_to(client);
}

bool ConnectionPool::write_to(Client& client) {
    const long sent = client.connection.send_now(std::string_view(client.answer).substr(client.sent));
    if (sent < 0) return false;
    client.sent += static_cast<std::size_t>(sent);
    // One request per connection: the whole answer sent, it closes.
    return client.sent < client.answer.size();
}

}  // namespace vorla::web
