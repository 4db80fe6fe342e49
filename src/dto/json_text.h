// The JSON text forms that records are written in: compact, strings with
// "<", ">" and "&" escaped and invalid UTF-8 replaced, doubles in their
// shortest round-trip form.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace dto {

// Text written into a block from malloc, with room for a head in front of
// it, so that the block can be handed on as it is, without a copy. It
// grows (by realloc) if the text goes past the room it was made with.
class TextBlock {
 public:
  // Throws std::bad_alloc if the block cannot be had.
  TextBlock(size_t head, size_t room);
  ~TextBlock() { std::free(data_); }
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;

  void append(const char* p, size_t n) {
    if (n > cap_ - end_) Grow(n);
    std::memcpy(data_ + end_, p, n);
    end_ += n;
  }
  void push_back(char c) {
    if (end_ == cap_) Grow(1);
    data_[end_++] = static_cast<uint8_t>(c);
  }
  TextBlock& operator+=(char c) {
    push_back(c);
    return *this;
  }
  TextBlock& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }

  uint8_t* data() { return data_; }
  size_t size() const { return end_; }  // the head and the text
  // The block, now the caller's to free.
  uint8_t* release() {
    uint8_t* p = data_;
    data_ = nullptr;
    cap_ = end_ = 0;
    return p;
  }

 private:
  void Grow(size_t n);

  uint8_t* data_ = nullptr;
  size_t end_ = 0;
  size_t cap_ = 0;
};

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
void AppendJsonString(TextBlock& out, std::string_view s);

// Appends d as a JSON number. Returns false (and appends nothing) for NaN
// and the infinities, which JSON cannot hold.
bool AppendJsonDouble(std::string& out, double d);
bool AppendJsonDouble(TextBlock& out, double d);

void AppendJsonInt(std::string& out, int64_t v);
void AppendJsonInt(TextBlock& out, int64_t v);

}  // namespace dto
