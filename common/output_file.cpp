#include "common/output_file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

struct LinkEnd {
    std::string path;   // where the chain ends, whether or not a file is there yet
    FileOwner through;  // or a stream into the descriptor of this process's own a link on it names
};

// Where a chain of symbolic links ends. A chain longer than the system
// follows ends on a link, which the caller's look at it refuses.
LinkEnd follow_links(fs::path path) {
    std::error_code error;
    for (int followed = 0; followed <= MAX_LINKS_FOLLOWED; ++followed) {
        if (FileOwner through = write_through_own_descriptor(path.string())) return {path.string(), std::move(through)};
        if (!fs::is_symlink(path, error)) break;
        const fs::path to = fs::read_symlink(path, error);
        if (error) break;
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    return {path.string(), nullptr};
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

// Puts `text` into the existing file at `path` in place, keeping its other
// names. What goes beyond the old end is written, and on the disk, before a
// byte of the old content changes: a disk without room for the new length
// refuses it while the old content is whole, and the file is cut back to it.
bool rewrite_in_place(const std::string& path, std::string_view text) {
    FileOwner file(std::fopen(path.c_str(), "r+b"));
    // Unbuffered, so that nothing a failed write left in a buffer reaches
    // the file after it was cut back.
    if (!file || std::setvbuf(file.get(), nullptr, _IONBF, 0) != 0 || std::fseek(file.get(), 0, SEEK_END) != 0)
        return false;
    const long old_length = std::ftell(file.get());
    if (old_length < 0) return false;
    const std::size_t kept = std::min(static_cast<std::size_t>(old_length), text.size());
    if (!write_whole(file.get(), text.substr(kept)) || !flush_to_disk(file.get())) {
        set_file_length(file.get(), static_cast<std::uint64_t>(old_length));
        return false;
    }
    return std::fseek(file.get(), 0, SEEK_SET) == 0 && write_whole(file.get(), text.substr(0, kept)) &&
           set_file_length(file.get(), text.size()) && close_durably(std::move(file));
}

}  // namespace

OutputFile::OutputFile(const std::string& named_path) : target_(named_path) {
    LinkEnd end = follow_links(named_path);
    if (end.through) {
        existed_ = true;
        stream_ = std::move(end.through);
        return;
    }
    if (names_a_special_file(named_path)) {
        existed_ = true;
        stream_.reset(std::fopen(named_path.c_str(), "wb"));
        return;
    }
    target_ = end.path;
    // A link loop, a name longer than the folder takes, a folder that may
    // not be looked into: refused now, not after the whole read.
    std::error_code unusable;
    existed_ = fs::exists(target_, unusable);
    if (unusable || (existed_ && !can_write_in_place(target_))) return;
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
    if (in_memory_) return rewrite_in_place(target_, held_);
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
