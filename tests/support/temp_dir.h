// A fresh temporary directory for one test, removed with everything in it.
#pragma once

#include <string>

struct TempDir {
    std::string path;  // the directory, without a trailing slash
};

TempDir make_temp_dir();                   // a new empty directory under the system's temp folder
void remove_temp_dir(const TempDir& dir);  // removes the directory and its contents
std::string write_file(const TempDir& dir, const std::string& name,
                       const std::string& bytes);  // returns the path
std::string read_file(const std::string& path);    // the whole file; empty when missing
