#pragma once
// -g: vorlaFlash as a page in the user's browser, served on 127.0.0.1 until
// the page's Quit or an interrupt.
#include "app/run_request.hpp"
#include "common/console.hpp"

namespace vorla::web {

// Prints "Open http://127.0.0.1:PORT/?token=TOKEN in your browser." as the
// first line on standard output, opens that address in the default browser
// when a person watches standard output, and serves the page; `port` 0 takes
// a free one. With `port` 0, a page this user's live server already serves
// is the one: its address is printed, that server sends the browser there
// again, and this returns. `defaults`: the port and rate the page starts
// with. Returns the exit status; a port that cannot be had is Fatal.
int serve_page(int port, const RunRequest& defaults, const Console& console);

}  // namespace vorla::web
