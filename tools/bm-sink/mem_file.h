// MemFile, an in-memory FILE for the sink's tests of what it writes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sink {

// An in-memory FILE whose text can be read while it stays open.
class MemFile {
 public:
  MemFile() : file_(open_memstream(&data_, &size_)) {}
  ~MemFile() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* get() { return file_; }
  // What reached the buffer: only flushed output does.
  std::string Text() const { return std::string(data_ ? data_ : "", size_); }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace sink
