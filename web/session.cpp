#include "web/session.hpp"

#include <fstream>
#include <iterator>

#include "app/json_reporter.hpp"
#include "image/hex_loader.hpp"
#include "app/run.hpp"
#include "common/fatal.hpp"
#include "common/interrupt.hpp"
#include "web/page_reporter.hpp"

namespace vorla::web {

namespace {

constexpr const char* READ_BACK_NAME = "readback.hex";
// Every upload is kept under this name of the tool's own, whatever the
// user's file is called: a name like COM7.hex, NUL.hex or CON.hex names a
// device on Windows, in any folder, and writing the upload there sends it
// down that device.
constexpr const char* UPLOAD_NAME = "upload.hex";
constexpr const char* CHECKED_NAME = "checked.hex";  // an upload looked at before its run
constexpr std::size_t MAX_DISPLAY_NAME = 120;
// The board's last bytes kept for the page, and given in one answer at
// most: a board that talks at 115200 Bd sends 11.5 kB a second.
constexpr std::size_t MAX_BOARD_KEPT = 256 * 1024;
constexpr std::size_t MAX_BOARD_PER_ANSWER = 32 * 1024;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The job as the page's requests name it.
const char* job_name(Job job) {
    switch (job) {
        case Job::flash:
            return "flash";
        case Job::verify:
            return "verify";
        case Job::read_back:
            return "readback";
        case Job::start:
            break;
    }
    return "start";
}

RunRequest request_for(Job job, const JobSettings& settings) {
    RunRequest request;
    request.port_text = settings.port;
    request.baud_rate = settings.baud_rate;
    if (settings.whole) request.range = WHOLE_FLASH;
    if (settings.reset) request.reset_wait_ms = DEFAULT_RESET_WAIT_MS;
    request.boot = job == Job::start;
    request.read_back = job == Job::read_back;
    request.verify_only = job == Job::verify;
    // The started application is watched until the next run or Quit; the
    // other jobs leave the board in its bootloader, which says nothing, and
    // the port free for other programs.
    if (job == Job::start) request.monitor_rate = settings.baud_rate;
    return request;
}

}  // namespace

std::string upload_display_name(const std::string& name) {
    const std::size_t last_separator = name.find_last_of("/\\");
    std::string last = last_separator == std::string::npos ? name : name.substr(last_separator + 1);
    std::erase_if(last, [](char c) { return is_control(static_cast<unsigned char>(c)); });
    if (last.size() > MAX_DISPLAY_NAME) last.resize(MAX_DISPLAY_NAME);
    return last.empty() ? UPLOAD_NAME : last;
}

Session::Session(std::filesystem::path work_dir) : work_dir_(std::move(work_dir)) {}

Session::~Session() { stop(); }

std::filesystem::path Session::read_back_path() const { return work_dir_ / READ_BACK_NAME; }

bool Session::start(Job job, const JobSettings& settings, const std::string& upload, const std::string& upload_name) {
    if (busy()) return false;
    stop();
    const std::lock_guard starting(control_);
    {
        // Every page sees each run begin, and takes its result from the
        // events, whichever page started it and whenever it was loaded.
        const std::lock_guard lock(mutex_);
        busy_ = true;
        run_began_ = std::chrono::steady_clock::now();
        add_event_locked({{"type", "run"}, {"job", job_name(job)}});
    }
    RunRequest request = request_for(job, settings);
    std::error_code ignored;
    if (job == Job::read_back) {
        std::filesystem::remove(read_back_path(), ignored);
        request.file_name = read_back_path().string();
    }
    ShownFile shown_upload;
    if (job == Job::flash || job == Job::verify) {
        shown_upload = {work_dir_ / UPLOAD_NAME, upload_display_name(upload_name)};
        std::ofstream(shown_upload.path, std::ios::binary) << upload;
        request.file_name = shown_upload.path.string();
    }
    worker_ = std::thread([this, request, job, shown_upload] { run(request, job, shown_upload); });
    return true;
}

void Session::run(RunRequest request, Job job, ShownFile upload) {
    PageReporter reporter(*this, work_dir_, std::move(upload));
    std::optional<Fatal> failed;
    const int status = report_failures(
        [&] {
            try {
                return run_request(request, reporter);
            } catch (const Fatal& fatal) {
                // Told on the console if an interrupt ends the tool, after
                // the session's folder is gone: its files by their names.
                failed = Fatal(reporter.shown_failure(fatal.failure), fatal.status);
                throw;
            }
        },
        reporter);
    std::error_code ignored;
    const bool download = job == Job::read_back && std::filesystem::exists(read_back_path(), ignored);
    const std::lock_guard lock(mutex_);
    add_event_locked({{"type", "end"}, {"status", status}, {"download", download}, {"ms", ms_since_run_began()}});
    busy_ = false;
    watching_ = false;
    mirror_ = nullptr;
    // What an interrupt of the tool stopped, and what it left, is the
    // tool's last word, as on the console.
    if (failed && interrupt_requested()) cut_by_interrupt_ = failed;
}

void Session::mirror_lines_to(std::FILE* stream) {
    const std::lock_guard lock(mutex_);
    if (busy_) mirror_ = stream;
}

std::optional<Fatal> Session::cut_by_interrupt() const {
    const std::lock_guard lock(mutex_);
    return cut_by_interrupt_;
}

bool Session::busy() const {
    const std::lock_guard lock(mutex_);
    return busy_;
}

void Session::add_event(nlohmann::json event) {
    const std::lock_guard lock(mutex_);
    add_event_locked(std::move(event));
}

void Session::add_event_locked(nlohmann::json event) {
    if (mirror_ && event["type"] == "text") {
        std::fputs(event["text"].get<std::string>().c_str(), mirror_);
        std::fflush(mirror_);
    }
    event["number"] = events_.size();
    events_.push_back(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

long long Session::ms_since_run_began() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run_began_).count();
}

void Session::watching_began() {
    std::error_code ignored;
    const bool download = std::filesystem::exists(read_back_path(), ignored);
    const std::lock_guard lock(mutex_);
    busy_ = false;
    watching_ = true;
    add_event_locked({{"type", "watching"}, {"download", download}, {"ms", ms_since_run_began()}});
}

std::string Session::take_board_input(bool& stop_watching) {
    const std::lock_guard lock(mutex_);
    stop_watching = stop_watching_;
    return std::exchange(board_input_, std::string());
}

bool Session::send_to_board(const std::string& bytes) {
    const std::lock_guard lock(mutex_);
    if (!watching_) return false;
    board_input_ += bytes;
    return true;
}

void Session::board_sent(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    board_.append(bytes);
    board_total_ += bytes.size();
    // Cut in halves, not at every byte: each cut moves what is kept.
    if (board_.size() > 2 * MAX_BOARD_KEPT) board_.erase(0, board_.size() - MAX_BOARD_KEPT);
}

std::string Session::events_since(std::size_t first, std::uint64_t board_from) const {
    // Joined as the text they were stored as: the run's thread waits for the
    // lock meanwhile, so nothing is parsed or built again under it.
    const std::lock_guard lock(mutex_);
    std::string text = "{\"events\":[";
    for (std::size_t i = first; i < events_.size(); ++i) {
        if (i > first) text += ',';
        text += events_[i];
    }
    // A page that fell behind gets the newest bytes; it marks the gap.
    const std::uint64_t kept_from = board_total_ - board_.size();
    const std::uint64_t newest = board_total_ > MAX_BOARD_PER_ANSWER ? board_total_ - MAX_BOARD_PER_ANSWER : 0;
    const std::uint64_t from = std::min(board_total_, std::max({board_from, kept_from, newest}));
    const nlohmann::json board_text = bytes_as_characters(std::string_view(board_).substr(from - kept_from));
    return text +
           format_text("],\"next\":%zu,\"busy\":%s,\"watching\":%s,\"board\":{\"from\":%llu,\"next\":%llu,\"text\":",
                       events_.size(), busy_ ? "true" : "false", watching_ ? "true" : "false",
                       static_cast<unsigned long long>(from), static_cast<unsigned long long>(board_total_)) +
           board_text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}}";
}

std::optional<BootloaderAreaBytes> Session::bootloader_area_of(const std::string& upload) const {
    const std::filesystem::path path = work_dir_ / CHECKED_NAME;
    std::ofstream(path, std::ios::binary) << upload;
    std::optional<BootloaderAreaBytes> named;
    try {
        FlashImage image;
        const AddressedBytes addressed = load_hex_file(path.string(), image, [](int) {}).addressed;
        for (int address = APP_END; address < IMAGE_SIZE; ++address) {
            if (!addressed[static_cast<std::size_t>(address)]) continue;
            if (!named) named = BootloaderAreaBytes{address, 0};
            ++named->count;
        }
    } catch (const Fatal&) {
        named.reset();
    } catch (const Interrupted&) {
        named.reset();  // the tool is ending
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return named;
}

std::optional<std::string> Session::read_back_text() const {
    if (busy()) return std::nullopt;
    std::ifstream file(read_back_path(), std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void Session::stop() {
    const std::lock_guard stopping(control_);
    {
        const std::lock_guard lock(mutex_);
        stop_watching_ = true;
    }
    if (worker_.joinable()) worker_.join();
    const std::lock_guard lock(mutex_);
    stop_watching_ = false;
    board_input_.clear();
}

}  // namespace vorla::web
