#include "line_floor.hpp"

#include <sstream>
#include <stdexcept>

#include "target/geometry.hpp"

namespace vorla::bench {

namespace {

constexpr int BITS_PER_BYTE = 10;

// The original pacing's fixed host pauses, stated here on their own rather
// than taken from the tool: a tool that cut one short must show a ratio below
// 1, not a floor that shrank with it.
constexpr double WRITE_ACK_PAUSE_MS = 12;
constexpr double WRITE_PAGE_PAUSE_MS = 3;
constexpr double READ_PAGE_PAUSE_MS = 14;

constexpr const char* CODE_WRITE_PAGE = "01";
constexpr const char* CODE_READ_PAGE = "02";
constexpr const char* STATUS_OK = "ok";
// 62 78 <code> <address low> <address high> <check>
constexpr std::size_t CODE_POSITION = 2;
constexpr std::size_t ADDRESS_LOW_POSITION = 3;
constexpr std::size_t ADDRESS_HIGH_POSITION = 4;

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

int frame_address(const std::vector<std::string>& bytes) {
    const int low = std::stoi(bytes[ADDRESS_LOW_POSITION], nullptr, 16);
    const int high = std::stoi(bytes[ADDRESS_HIGH_POSITION], nullptr, 16);
    return high << 8 | low;
}

// "frame 62 78 01 40 00 c5 data <32 bytes> -> ok"
void count_frame(const std::vector<std::string>& words, const std::string& line, LineTraffic& traffic) {
    std::vector<std::string> bytes;
    std::size_t i = 1;
    for (; i < words.size() && words[i] != "->"; ++i)
        if (words[i] != "data") bytes.push_back(words[i]);
    if (i + 1 >= words.size() || words[i + 1] != STATUS_OK || bytes.size() <= ADDRESS_HIGH_POSITION)
        throw std::runtime_error("the device did not take a frame: " + line);
    traffic.bytes_to_device += static_cast<long>(bytes.size());
    if (bytes[CODE_POSITION] == CODE_WRITE_PAGE) ++traffic.pages_written;
    if (bytes[CODE_POSITION] == CODE_READ_PAGE) {
        ++traffic.pages_read;
        if (frame_address(bytes) >= APP_END) ++traffic.bootloader_area_reads;
    }
}

}  // namespace

LineTraffic count_traffic(const std::vector<std::string>& log_lines) {
    LineTraffic traffic;
    for (const std::string& line : log_lines) {
        const std::vector<std::string> words = words_of(line);
        if (words.empty()) continue;
        const long byte_words = static_cast<long>(words.size()) - 1;
        if (words[0] == "noise") {
            traffic.bytes_to_device += byte_words;
        } else if (words[0] == "tx") {
            traffic.bytes_from_device += byte_words;
            ++traffic.replies;
        } else if (words[0] == "frame") {
            count_frame(words, line, traffic);
        } else {
            throw std::runtime_error("unknown line in the device's log: " + line);
        }
    }
    return traffic;
}

double byte_seconds(int baud_rate) { return static_cast<double>(BITS_PER_BYTE) / baud_rate; }

double floor_seconds(const LineTraffic& traffic, int baud_rate, const BoardTimes& board, HostPacing pacing) {
    const bool pauses = pacing == HostPacing::fixed_pauses;
    const double line =
        static_cast<double>(traffic.bytes_to_device + traffic.bytes_from_device) * byte_seconds(baud_rate);
    const double per_written_page = (board.program_ms + (pauses ? WRITE_ACK_PAUSE_MS + WRITE_PAGE_PAUSE_MS : 0)) * MS;
    const double per_read_page = (pauses ? READ_PAGE_PAUSE_MS : 0) * MS;
    return line + traffic.pages_written * per_written_page + traffic.pages_read * per_read_page +
           traffic.replies * board.reply_hold_ms * MS;
}

}  // namespace vorla::bench
