#include "common/output_file.hpp"

#include <filesystem>
#include <system_error>

#include "common/file_system.hpp"

namespace vorla {

namespace fs = std::filesystem;

namespace {

// Linux gives up on a chain of more links than this (ELOOP).
constexpr int MAX_LINKS_FOLLOWED = 40;

// Opening it for update changes nothing; a file that refuses it would have
// refused being written in place, and must be refused up front as it was,
// not after a whole read-back.
bool can_write_in_place(const std::string& path) { return FileOwner(std::fopen(path.c_str(), "r+b")) != nullptr; }

// Where a chain of symbolic links ends, whether or not a file is there yet.
std::string final_target(fs::path path) {
    std::error_code error;
    for (int followed = 0; followed < MAX_LINKS_FOLLOWED && fs::is_symlink(path, error); ++followed) {
        const fs::path to = fs::read_symlink(path, error);
        if (error) break;
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    return path.string();
}

bool write_whole(std::FILE* file, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

// A new file under `path` with exactly `text`, on the disk when this returns
// true.
bool write_file(const std::string& path, std::string_view text) {
    FileOwner file(std::fopen(path.c_str(), "wb"));
    return file && write_whole(file.get(), text) && close_durably(std::move(file));
}

}  // namespace

OutputFile::OutputFile(const std::string& named_path) : target_(named_path) {
    if (names_a_special_file(named_path)) {
        existed_ = true;
        stream_.reset(std::fopen(named_path.c_str(), "wb"));
        return;
    }
    target_ = final_target(named_path);
    std::error_code ignored;
    existed_ = fs::exists(target_, ignored);
    if (existed_ && !can_write_in_place(target_)) return;
    if (!(existed_ && has_other_names(target_))) {
        TemporaryFile temporary = create_temporary_beside(target_);
        stream_ = std::move(temporary.stream);
        temporary_ = std::move(temporary.path);
    }
    in_memory_ = existed_ && !stream_;
}

OutputFile::~OutputFile() {
    stream_.reset();
    if (!temporary_.empty()) std::remove(temporary_.c_str());
}

bool OutputFile::write(std::string_view text) {
    if (in_memory_) {
        held_ += text;
        return true;
    }
    return write_whole(stream_.get(), text);
}

bool OutputFile::hand_on() { return in_memory_ || std::fflush(stream_.get()) == 0; }

bool OutputFile::finish() {
    if (in_memory_) return write_file(target_, held_);
    if (temporary_.empty()) return std::fclose(stream_.release()) == 0;
    if (!close_durably(std::move(stream_)) || !replace_file(temporary_, target_)) return false;
    temporary_.clear();
    return true;
}

bool OutputFile::finish_as(const std::string& other_name) {
    if (in_memory_) return write_file(other_name, held_);
    if (!close_durably(std::move(stream_)) || !replace_file(temporary_, other_name)) return false;
    temporary_.clear();
    return true;
}

}  // namespace vorla
