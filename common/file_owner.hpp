#pragma once
// A C stream closed when its owner goes, on every path out of a function.
#include <cstdio>
#include <memory>

namespace vorla {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileOwner = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace vorla
