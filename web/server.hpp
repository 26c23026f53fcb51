#pragma once
// The page's requests and their answers. Every request passes the guard
// (web/guard.hpp) before anything is looked at; the answers name no file on
// the machine: the HEX file comes as the request's body, a read-back leaves
// as a download.
#include <chrono>
#include <string>

#include "app/command_line.hpp"
#include "web/guard.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace vorla::web {

// What typing into the monitor may send in one request.
constexpr std::size_t MAX_BOARD_INPUT_BYTES = 4096;

class PageServer {
public:
    // `defaults`: the port and rate the page starts with (-c, -p, -b).
    PageServer(Launch launch, Session& session, const RunRequest& defaults)
        : launch_(std::move(launch)), session_(session), defaults_(defaults) {}

    Response answer(const Request& request);
    bool quit_asked() const { return quit_asked_; }
    // How many times a browser has fetched the page itself.
    int pages_served() const { return pages_served_; }
    // When a page last asked for the run's events or was sent them on its
    // stream, as an open page is several times a second.
    std::chrono::steady_clock::time_point last_polled() const { return last_polled_; }

private:
    Response route(const Request& request);
    Response start_job(const Request& request);
    Response ports() const;
    Response event_stream(const Request& request);
    // What an upload names where no run writes, told before its run.
    Response check_upload(const Request& request) const;

    Launch launch_;
    Session& session_;
    RunRequest defaults_;
    bool quit_asked_ = false;
    int pages_served_ = 0;
    std::chrono::steady_clock::time_point last_polled_ = std::chrono::steady_clock::now();
};

}  // namespace vorla::web
