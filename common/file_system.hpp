#pragma once
// The few file operations whose semantics differ between systems: what a
// name leads to, a fresh file beside another, data on the disk, and a rename
// that replaces. One
// implementation per platform: file_system_posix.cpp, file_system_win32.cpp.
#include <cstdint>
#include <cstdio>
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

// Whether the file at `path` has other names besides (hard links): replacing
// it under this one would split it from them.
bool has_other_names(const std::string& path);

// Whether `path` leads to the very file, device or pipe `stream` writes to.
bool names_the_stream(const std::string& path, std::FILE* stream);

// A stream into the open descriptor of this process's own that `name`
// spells out (/dev/stdout, /dev/fd/N, /proc/self/fd/N), writing where the
// caller left it (its position, its append mode) and closing apart from it;
// null when the name spells out none. What the name leads to does not
// matter: such a name is a way to reach what the caller set up (`>> log`, a
// file already holding a header), not a file to replace.
FileOwner write_through_own_descriptor(const std::string& name);

// A new, empty file in the folder of `final_path`, with the permissions a
// file of that name would get (those of the file already there, if any),
// under a name no longer than the folder allows whatever `final_path`'s.
TemporaryFile create_temporary_beside(const std::string& final_path);

// Flushes the stream and hands its data to the disk; false when either failed.
bool flush_to_disk(std::FILE* file);

// Flushes the stream, hands its data to the disk and closes it; false when
// any of that failed.
bool close_durably(FileOwner file);

// Cuts or extends the file behind the stream to `length` bytes.
bool set_file_length(std::FILE* file, std::uint64_t length);

// Gives the file `from` the name `to` in one step, replacing a file of that
// name; at no moment is there no file, or half a file, under `to`.
bool replace_file(const std::string& from, const std::string& to);

}  // namespace vorla
