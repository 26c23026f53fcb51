#pragma once
// vorlaFlash serving its page (-g) as a child process, and requests to it as
// the page's own browser makes them: Host 127.0.0.1:PORT, the launch's
// token, and the page's Origin on everything that changes state.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace vorla::testing {

class PageProcess {
public:
    // Starts the tool under test with -g`port` (empty: a free one) and the
    // other `arguments`, and waits for its first line.
    explicit PageProcess(const std::string& port = "", const std::vector<std::string>& arguments = {});
    ~PageProcess();
    PageProcess(const PageProcess&) = delete;
    PageProcess& operator=(const PageProcess&) = delete;

    // What it printed, the address line first.
    std::string output() const;
    // What it printed on standard error.
    std::string errors() const;
    const std::string& first_line() const { return first_line_; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    pid_t pid() const { return pid_; }
    // The address the user opens.
    std::string address() const;
    // `path_and_query` with "token=..." added.
    std::string with_token(const std::string& path_and_query) const;

    HttpAnswer get(const std::string& path_and_query) const;
    HttpAnswer post(const std::string& path_and_query, const std::string& body = "") const;
    // The events from number `since` on, as the page polls them.
    HttpAnswer events(int since = 0) const;

    // Asks the page's Quit and waits for the tool to end; its exit status.
    int quit();
    // Waits up to `limit` for the tool to end by itself; its status, or -1.
    int wait_for_exit(std::chrono::milliseconds limit);

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string first_line_;
    int port_ = 0;
    std::string token_;
};

// The page's origin header line for `port`.
std::string page_origin(int port);

}  // namespace vorla::testing
