/*
 * Turns a PassProgress into one line of text, keeping no state between calls. Both public
 * functions start with the same head and rate. The running line then adds an estimate of the time
 * left, the finished one the seconds taken.
 */
#include "app/progress_line.hpp"

#include <algorithm>
#include <cmath>

#include "common/fatal.hpp"
#include "target/geometry.hpp"

namespace vorla {

namespace {

constexpr int BAR_WIDTH = 16;
constexpr char BAR_DONE = '#';
constexpr char BAR_LEFT = '.';
constexpr int SECONDS_PER_MINUTE = 60;

const char* words_of(Pass pass) {
    switch (pass) {
        case Pass::write:
            return "Writing ...";
        case Pass::verify:
            return "Verifying ...";
        case Pass::read_back:
            break;
    }
    return "Reading ...";
}

// The words, the address, the bar, the percentage and the page count, which
// the running and the finished line share.
std::string head_of(const PassProgress& progress) {
    // A pass of 0 pages divides by 1 instead of zero, while the count at the line's end still
    // shows progress.pages.
    const int pages = std::max(progress.pages, 1);
    const int done = std::clamp(progress.done, 0, pages);
    // Rounds down, so the bar is full only when the last page is done: 5 of 12 pages fill 80 / 12
    // = 6 places, beside 41%.
    const int filled = done * BAR_WIDTH / pages;
    const std::string bar = std::string(static_cast<std::size_t>(filled), BAR_DONE) +
                            std::string(static_cast<std::size_t>(BAR_WIDTH - filled), BAR_LEFT);
    return format_text("%s %04x [%s] %3d%%  %d/%d pages", words_of(progress.pass), progress.address, bar.c_str(),
                       done * 100 / pages, done, progress.pages);
}

// Bytes a second so far; none until a page is done and time has passed.
std::string rate_of(const PassProgress& progress) {
    if (progress.done <= 0 || progress.seconds <= 0) return "--- B/s";
    return format_text("%d B/s", static_cast<int>(std::lround(progress.done * PAGE_SIZE / progress.seconds)));
}

std::string time_left(const PassProgress& progress) {
    if (progress.done <= 0) return "-:-- left";
    const double seconds_per_page = progress.seconds / progress.done;
    // Rounded up, so a fraction of a second left still counts as one: 3 of 10 pages in 2 s leave
    // 4.67 s, shown as 0:05.
    const int left = static_cast<int>(std::ceil(seconds_per_page * std::max(progress.pages - progress.done, 0)));
    return format_text("%d:%02d left", left / SECONDS_PER_MINUTE, left % SECONDS_PER_MINUTE);
}

}  // namespace

std::string progress_line(const PassProgress& progress) {
    return head_of(progress) + "  " + rate_of(progress) + "  " + time_left(progress);
}

std::string finished_line(const PassProgress& progress) {
    return head_of(progress) + "  " + rate_of(progress) + format_text("  in %.2f s", progress.seconds);
}

}  // namespace vorla
