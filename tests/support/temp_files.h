// Test helpers for files on disk: a path in GoogleTest's temporary directory
// that is distinct per test program (its tag) and per process, and reading or
// writing a whole file in binary mode (the same bytes on every platform).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qpbo_test {

inline std::string temp_file_path(const std::string& tag, const std::string& name) {
    return ::testing::TempDir() + "qpbo_" + tag + "_" + std::to_string(::getpid()) + "_" + name;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace qpbo_test
