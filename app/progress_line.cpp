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

// The fields of a line, each with the spaces that join it to the one
// before; the first that fits in the columns is shown, richest first.
struct Fields {
    std::string words, address, bar, percentage, pages, rate, end;
};

Fields fields_of(const PassProgress& progress, std::string end) {
    const int pages = std::max(progress.pages, 1);
    const int done = std::clamp(progress.done, 0, pages);
    const int filled = done * BAR_WIDTH / pages;
    const std::string bar = std::string(static_cast<std::size_t>(filled), BAR_DONE) +
                            std::string(static_cast<std::size_t>(BAR_WIDTH - filled), BAR_LEFT);
    return {words_of(progress.pass),
            format_text(" %04x", progress.address),
            " [" + bar + "]",
            format_text(" %3d%%", done * 100 / pages),
            format_text("  %d/%d pages", done, progress.pages),
            "  " + rate_of(progress),
            "  " + std::move(end)};
}

// The first shape that is narrower than `columns`; the last one, cut, when
// none is.
std::string fitted(const Fields& f, int columns) {
    const std::string shapes[] = {
        f.words + f.address + f.bar + f.percentage + f.pages + f.rate + f.end,
        f.words + f.address + f.bar + f.percentage + f.pages + f.end,
        f.words + f.address + f.bar + f.percentage + f.end,
        f.words + f.address + f.percentage + f.end,
        f.words + f.address + f.percentage,
        f.address.substr(1) + f.percentage,
    };
    if (columns <= ANY_WIDTH) return shapes[0];
    // The last column is left free: a line that fills it wraps on some
    // terminals, and the next update would then start a new line.
    const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 1));
    for (const std::string& shape : shapes)
        if (shape.size() <= room) return shape;
    return std::string(shapes[std::size(shapes) - 1]).substr(0, room);
}

}  // namespace

std::string progress_line(const PassProgress& progress, int columns) {
    return fitted(fields_of(progress, time_left(progress)), columns);
}

std::string finished_line(const PassProgress& progress, int columns) {
    return fitted(fields_of(progress, format_text("in %.2f s", progress.seconds)), columns);
}

}  // namespace vorla
