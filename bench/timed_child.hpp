#pragma once
// Runs a program to its end and reports its wall time and the CPU time the
// kernel charged to it.
#include <string>
#include <vector>

namespace vorla::bench {

struct ChildTimes {
    int status = -1;  // exit status, or 128 + signal number
    double wall_seconds = 0;
    double cpu_seconds = 0;  // user + system
};

// `arguments[0]` is looked up on PATH; standard output and error go to `output_path`.
ChildTimes run_timed(const std::vector<std::string>& arguments, const std::string& output_path);

}  // namespace vorla::bench
