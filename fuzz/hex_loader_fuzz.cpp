// Arbitrary bytes as an Intel HEX file. The loader must keep every write
// inside the image; reading the same file twice must give the same image,
// the same reports and the same outcome; a file without a ':' is no
// HEX file; and a file holding a NUL, which may hide a record, is never
// loaded.
#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
    if (bytes.find('\0') != std::string_view::npos)
        require(first.result != LOADED, "a file holding a NUL is never loaded: it may hide a record");
    return 0;
}
