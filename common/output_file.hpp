#pragma once
// An output file whose name only ever holds a complete version. When the name
// holds a regular file or nothing, the data goes to a temporary file beside
// it, which takes the name in one step once the data is complete and goes away
// on every other path out. A device or pipe under the name (/dev/null,
// /dev/stdout, NUL) has nothing to lose and is written directly, as a file
// opened with "wb" would be.
#include <cstdio>
#include <string>

#include "common/file_owner.hpp"

namespace vorla {

class OutputFile {
public:
    explicit OutputFile(const std::string& final_path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False when the file could not be created, or the file already under
    // the name could not have been written.
    bool is_open() const { return static_cast<bool>(stream_); }
    std::FILE* stream() const { return stream_.get(); }
    // Whether the data goes to a temporary file first.
    bool is_replacement() const { return !temporary_.empty(); }
    // Closes the file; a temporary file then replaces whatever is called
    // `name`. False when the close, the flush to disk or the rename failed.
    bool finish_as(const std::string& name);

private:
    FileOwner stream_;
    std::string temporary_;  // empty once renamed, or when written directly
};

}  // namespace vorla
