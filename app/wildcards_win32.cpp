// cmd.exe hands arguments such as *.hex to the program unexpanded, so users
// would get "file not found" for a pattern that works in every Unix shell.
// Setting this flag makes the mingw-w64 C runtime start-up expand them
// before main sees the arguments; its own default leaves them alone.
extern "C" {
int _dowildcard = -1;
}
