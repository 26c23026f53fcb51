#pragma once
// What a HEX file is read from, where systems differ: whether a name or a
// stream is a character device, and standard input as bytes. One
// implementation per platform: input_file_posix.cpp, input_file_win32.cpp.
#include <cstdio>
#include <string>

namespace vorla {

// Whether `path` leads to a character device (a terminal, a serial port,
// /dev/zero; NUL, CON and COM ports on Windows), asked without reading it.
// Such a name is no file to load: it may never end, and a serial port is
// the board's.
bool names_a_character_device(const std::string& path);

// The same for an open stream.
bool reads_a_character_device(std::FILE* stream);

// Standard input, read without any translation of line ends or end-of-file
// bytes, as a file opened with "rb" is.
std::FILE* standard_input_as_bytes();

}  // namespace vorla
