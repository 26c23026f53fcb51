// Stands in for macOS's IOKit serial header in the syntax check
// (tools/check-posix-syntax): the one name the product takes from it, as
// macOS's documentation gives it.
#pragma once
#include <sys/ioctl.h>
#include <termios.h>

#define IOSSIOSPEED _IOW('T', 2, speed_t)
