#include <cstdio>
#include <span>

#include "app/run.hpp"
#include "common/process.hpp"

int main(int argc, char** argv) {
    vorla::prepare_process();
    const int status = vorla::run_and_report(
        std::span<const char* const>(argv, static_cast<std::size_t>(argc)), vorla::Console{stdout, stderr});
    std::fflush(stdout);
    return status;
}
