// Arbitrary bytes as an Intel HEX file. The loader must keep every write
// inside the image; reading the same file twice must give the same image,
// the same reports and the same outcome; a file without a ':' is no
// HEX file; and what follows a NUL on a line must change nothing, since the
// NUL ends the line's text.
#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/console_text.hpp"
#include "common/fatal.hpp"
#include "fuzz/invariant.hpp"
#include "image/hex_loader.hpp"

namespace {

using vorla::FlashImage;
using vorla::fuzz::require;

constexpr std::size_t GUARD_SIZE = 64;
constexpr std::uint8_t GUARD_BYTE = 0xA5;
constexpr const char* LOADED = "loaded";
constexpr char MASK_CHARACTER = 'x';
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// ASan sees no write that stays inside one object; the guards around the
// image make such a write visible.
struct GuardedImage {
    std::array<std::uint8_t, GUARD_SIZE> before;
    FlashImage image;
    std::array<std::uint8_t, GUARD_SIZE> after;
};

struct LoadOutcome {
    FlashImage image;
    std::string result;  // LOADED, or the Fatal's stream and message
    vorla::HexContents contents;
    std::vector<int> unsupported_types;
    bool operator==(const LoadOutcome&) const = default;
};

bool guards_intact(const GuardedImage& guarded) {
    for (std::size_t i = 0; i < GUARD_SIZE; ++i)
        if (guarded.before[i] != GUARD_BYTE || guarded.after[i] != GUARD_BYTE) return false;
    return true;
}

std::string describe(const vorla::Fatal& fatal) {
    return std::string(vorla::console_stream(fatal.failure) == vorla::Stream::out ? "stdout: " : "stderr: ") +
           vorla::console_message(fatal.failure);
}

LoadOutcome load_guarded(const std::string& path) {
    GuardedImage guarded;
    guarded.before.fill(GUARD_BYTE);
    guarded.after.fill(GUARD_BYTE);
    vorla::reset_image(guarded.image);
    LoadOutcome outcome;
    try {
        outcome.contents = vorla::load_hex_file(
            path, guarded.image, [&](int record_type) { outcome.unsupported_types.push_back(record_type); });
        outcome.result = LOADED;
    } catch (const vorla::Fatal& fatal) {
        outcome.result = describe(fatal);
    }
    require(guards_intact(guarded), "the loader wrote outside the image");
    outcome.image = guarded.image;
    return outcome;
}

// The input as a file without a name, rewritten for every input: in memory,
// so no disk flush slows the run down, and gone with the process.
const std::string& input_path() {
    static const std::string path = [] {
        const int descriptor = ::memfd_create("vorla-hex-fuzz", 0);
        require(descriptor >= 0, "an in-memory file for the input can be created");
        return "/proc/self/fd/" + std::to_string(descriptor);
    }();
    return path;
}

void write_input(const std::string& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr, "the input file opens");
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    require(std::fclose(file) == 0 && written, "the input is written");
}

// The bytes with everything after a NUL up to the end of its line
// overwritten. Lines end where the loader ends them: at a line feed or a
// carriage return, or after MAX_LINE_LENGTH characters; line ends stay, and
// so does a byte-order mark at the start, which the loader skips.
std::string mask_after_nul(std::string_view bytes) {
    std::string masked(bytes);
    std::size_t line_length = 0;
    bool after_nul = false;
    const std::size_t start = bytes.starts_with(BYTE_ORDER_MARK) ? BYTE_ORDER_MARK.size() : 0;
    for (char& c : std::span(masked).subspan(start)) {
        if (c == '\r' || c == '\n') {
            line_length = 0;
            after_nul = false;
            continue;
        }
        if (after_nul) {
            c = MASK_CHARACTER;
        } else if (c == '\0') {
            after_nul = true;
        }
        if (++line_length == vorla::MAX_LINE_LENGTH) {
            line_length = 0;
            after_nul = false;
        }
    }
    return masked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string& path = input_path();
    write_input(path, bytes);
    const LoadOutcome first = load_guarded(path);
    const LoadOutcome second = load_guarded(path);
    require(first == second, "loading the same file twice gives the same image, reports and outcome");
    if (bytes.find(':') == std::string_view::npos)
        require(first.result == "stdout: Fatal: not an Intel HEX file:" + path + "\n",
                "a file without a single ':' is refused as no HEX file");
    if (bytes.find('\0') == std::string_view::npos) return 0;
    write_input(path, mask_after_nul(bytes));
    require(load_guarded(path) == first, "what follows a NUL on a line changes nothing");
    return 0;
}
