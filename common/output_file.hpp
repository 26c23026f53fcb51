#pragma once
// An output file whose name only ever holds a complete version.
//
// A symbolic link under the name stands for its target, resolved once when
// the file is opened, so that the link still leads to the new version; a
// loop of links, or a name the folder cannot take, is refused then. When
// the target is a regular file or nothing, the data goes to a temporary file
// beside it, which takes the target's name in one step once the data is
// complete and goes away on every other path out. When that cannot be done
// without splitting the file from its other names (a hard link), or the
// folder takes no new file, the data is held in memory and written into the
// existing file only when it is complete, and only once the disk has taken
// its new length. A name for one of the process's own descriptors
// (/dev/stdout, /dev/fd/3) is written through that descriptor where the
// caller left it; a device or pipe under the name (/dev/null, NUL) has
// nothing to lose and is written directly, as a file opened with "wb" would
// be.
#include <string>
#include <string_view>

#include "common/file_owner.hpp"

namespace vorla {

class OutputFile {
public:
    explicit OutputFile(const std::string& named_path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False when the file could not be created, or the file already under
    // the name could not have been written.
    bool is_open() const { return in_memory_ || stream_ != nullptr; }
    // Whether something stood under the name when it was opened.
    bool existed() const { return existed_; }
    // Whether the named file keeps its old contents until finish(): false
    // only for a device or pipe, which takes the data as it comes.
    bool keeps_old_contents() const { return in_memory_ || !temporary_.empty(); }

    // Appends the text; false when that failed.
    bool write(std::string_view text);
    // Hands what was written on to the file at once, so that a full disk
    // shows at the first text that does not fit. False when that failed.
    bool hand_on();
    // Puts the complete data under the name. False when the close, the flush
    // to disk, the rename or the write in place failed.
    bool finish();
    // Puts the data under `other_name` instead and leaves the named file as
    // it was; only while keeps_old_contents().
    bool finish_as(const std::string& other_name);

private:
    std::string target_;  // the named path with its symbolic links followed
    FileOwner stream_;
    std::string temporary_;  // empty once renamed, or when there is none
    bool in_memory_ = false;
    std::string held_;  // the data, while in memory
    bool existed_ = false;
};

}  // namespace vorla
