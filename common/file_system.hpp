#pragma once
// The few file operations whose semantics differ between systems: a fresh
// file beside another, data on the disk, and a rename that replaces. One
// implementation per platform: file_system_posix.cpp, file_system_win32.cpp.
#include <string>

#include "common/file_owner.hpp"

namespace vorla {

struct TemporaryFile {
    FileOwner stream;  // open for binary writing; null when none could be created
    std::string path;
};

// Whether `path` names something other than a regular file: a device
// (/dev/null, NUL, CON), a pipe, a directory. Such a name has no file behind
// it to replace.
bool names_a_special_file(const std::string& path);

// A new, empty file in the folder of `final_path`, with the permissions a
// file of that name would get (those of the file already there, if any).
TemporaryFile create_temporary_beside(const std::string& final_path);

// Flushes the stream, hands its data to the disk and closes it; false when
// any of that failed.
bool close_durably(FileOwner file);

// Gives the file `from` the name `to` in one step, replacing a file of that
// name; at no moment is there no file, or half a file, under `to`.
bool replace_file(const std::string& from, const std::string& to);

}  // namespace vorla
