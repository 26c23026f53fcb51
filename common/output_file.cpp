#include "common/output_file.hpp"

#include <filesystem>
#include <system_error>

#include "common/file_system.hpp"

namespace vorla {

namespace {

// Opening it for update changes nothing; a file that refuses it would have
// refused being written in place, and must be refused up front as it was,
// not after a whole read-back.
bool can_write_in_place(const std::string& path) { return FileOwner(std::fopen(path.c_str(), "r+b")) != nullptr; }

}  // namespace

OutputFile::OutputFile(const std::string& final_path) {
    if (names_a_special_file(final_path)) {
        stream_.reset(std::fopen(final_path.c_str(), "wb"));
        return;
    }
    std::error_code ignored;
    if (std::filesystem::exists(final_path, ignored) && !can_write_in_place(final_path)) return;
    TemporaryFile temporary = create_temporary_beside(final_path);
    stream_ = std::move(temporary.stream);
    temporary_ = std::move(temporary.path);
}

OutputFile::~OutputFile() {
    stream_.reset();
    if (is_replacement()) std::remove(temporary_.c_str());
}

bool OutputFile::finish_as(const std::string& name) {
    if (!is_replacement()) return std::fclose(stream_.release()) == 0;
    if (!close_durably(std::move(stream_)) || !replace_file(temporary_, name)) return false;
    temporary_.clear();
    return true;
}

}  // namespace vorla
