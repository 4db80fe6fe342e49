// The default memory resource of the standard library, refusing every
// allocation while a test says so: for code that keeps its working memory
// in a room on its stack and takes memory from the default resource only
// beyond it.
#pragma once

#include <atomic>
#include <memory_resource>
#include <new>

namespace testsupport {

class RefusingResource final : public std::pmr::memory_resource {
 public:
  void Refuse(bool refuse) { refuse_ = refuse; }
  int Refused() const { return refused_; }

  // The process's one instance, installed as the default resource until
  // the returned guard ends (which also stops the refusing). Never
  // destroyed: code left behind by a failure may still use it.
  static RefusingResource& Instance() {
    static RefusingResource& instance = *new RefusingResource();
    return instance;
  }
  struct Installed {
    std::pmr::memory_resource* previous;
    ~Installed() {
      Instance().Refuse(false);
      std::pmr::set_default_resource(previous);
    }
  };
  [[nodiscard]] static Installed Install() { return Installed{std::pmr::set_default_resource(&Instance())}; }

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    if (refuse_) {
      refused_++;
      throw std::bad_alloc();
    }
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::atomic<bool> refuse_{false};
  std::atomic<int> refused_{0};
};

}  // namespace testsupport
