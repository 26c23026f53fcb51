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
// What a stream may have waiting for its reader before it is asked for
// more: what it sends next says everything new since, so a reader that
// falls behind loses nothing, and one that stops reading is closed when its
// deadline passes.
constexpr std::size_t MAX_STREAM_BACKLOG = 256 * 1024;
// A stream that has sent all it had waits for more without a deadline of
// its own; the beats it is given keep it from waiting this long.
constexpr auto STREAM_IDLE_DEADLINE = std::chrono::hours(24);

bool has_unsent(const std::string& answer, std::size_t sent) { return sent < answer.size(); }

}  // namespace

int ConnectionPool::wait_ms_until_next_deadline(int wait_ms, Clock::time_point now) const {
    long long wait = wait_ms;
    for (const Client& client : clients_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - now).count();
        wait = std::min<long long>(wait, std::max<long long>(left + 1, 0));
        if (client.stream) wait = std::min<long long>(wait, STREAM_TURN.count());
    }
    return static_cast<int>(wait);
}

void ConnectionPool::serve_for(int wait_ms) {
    std::vector<SocketWatch> watches{{listener_.native()}};
    for (const Client& client : clients_)
        watches.push_back({client.connection.native(), has_unsent(client.answer, client.sent)});
    wait_for_sockets(watches, wait_ms_until_next_deadline(wait_ms, Clock::now()));

    const Clock::time_point now = Clock::now();
    auto watch = std::next(watches.begin());
    for (auto client = clients_.begin(); client != clients_.end(); ++watch) {
        bool open = now < client->deadline;
        if (open && watch->ready) {
            if (client->answer.empty() && !client->stream)
                open = read_from(*client, now);
            else if (has_unsent(client->answer, client->sent))
                open = write_to(*client, now);
            else
                open = peer_still_there(*client);
        }
        if (open && client->stream) open = take_from_stream(*client, now);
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
        const bool a_answered = !a.answer.empty() || a.stream;
        const bool b_answered = !b.answer.empty() || b.stream;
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
    if (response.stream) {
        if (std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.stream != nullptr; }) >=
            static_cast<std::ptrdiff_t>(MAX_STREAMS))
            close_oldest_stream(now);
        client.stream = response.stream;
    }
    return write_to(client, now);
}

// Marked to close on the next turn: the list is being walked now. Its
// deadline becomes the present, not the clock's earliest time, which the
// wait's arithmetic (deadline - now) would overflow.
void ConnectionPool::close_oldest_stream(Clock::time_point now) {
    const auto oldest =
        std::find_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.stream != nullptr; });
    if (oldest != clients_.end()) oldest->deadline = now;
}

bool ConnectionPool::write_to(Client& client, Clock::time_point now) {
    const long sent = client.connection.send_now(std::string_view(client.answer).substr(client.sent));
    if (sent < 0) return false;
    client.sent += static_cast<std::size_t>(sent);
    // A stream's reader has its deadline from the last bytes it took: a
    // message of every event since a long session began takes a while.
    if (client.stream && sent > 0) client.deadline = now + RESPONSE_DEADLINE;
    if (has_unsent(client.answer, client.sent)) return true;
    // One request per connection: the whole answer sent, it closes; a
    // stream waits for what comes next, with no deadline while it has
    // nothing to send.
    if (!client.stream) return false;
    client.answer.clear();
    client.sent = 0;
    client.deadline = now + STREAM_IDLE_DEADLINE;
    return true;
}

// A stream's reader sends nothing more; it has gone when its end closes.
bool ConnectionPool::peer_still_there(Client& client) {
    std::array<char, RECEIVE_CHUNK> chunk;
    return client.connection.receive_waiting(chunk.data(), chunk.size()) >= 0;
}

bool ConnectionPool::take_from_stream(Client& client, Clock::time_point now) {
    if (client.answer.size() - client.sent > MAX_STREAM_BACKLOG) return true;
    const std::string more = client.stream->next(now);
    if (more.empty()) return true;
    if (!has_unsent(client.answer, client.sent)) client.deadline = now + RESPONSE_DEADLINE;
    client.answer.erase(0, client.sent);
    client.sent = 0;
    client.answer += more;
    return write_to(client, now);
}

}  // namespace vorla::web
