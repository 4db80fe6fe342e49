// The cache store: every answer of a database source kept as a JSON file in
// a store directory, so that a product identified once is found again
// without asking the source. Entries never expire; a file is replaced only
// when it cannot be decoded, and removed only by Clear. One that cannot be
// read, or that holds another product than the one asked for or lacks a
// part the store writes in every answer, fails the lookup until the store
// is cleared. What a product has (no commands or no settings at all, say)
// is never held against its entry.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "dbservice/api/api.h"

namespace dbservice::store {

inline constexpr int kCacheVersion = 1;
inline constexpr const char* kApiVersion = "2.2";

// File names of the three kinds of answer.
std::string DeviceInfoFileName(const api::GetDeviceInfoQuery& q);
std::string BinaryDeviceInfoFileName(const api::GetBinaryDeviceInfoQuery& q);
std::string ServoTuningInfoFileName(const api::ProductInfo& q);

// The files of one store directory. Writes are atomic: a reader sees no
// file, the old one or the complete new one.
class fsStore {
 public:
  explicit fsStore(std::string directory) : directory_(std::move(directory)) {}
  std::string fileToPath(const std::string& name) const;
  struct ReadResult {
    std::string bytes;
    bool found = false;
    std::string failure;  // empty unless the file exists but cannot be read
  };
  ReadResult Read(const std::string& name) const;
  // The failure text, empty on success.
  std::string Write(const std::string& name, const std::string& bytes) const;
  std::string Clear() const;
  const std::string& Directory() const { return directory_; }

 private:
  std::string directory_;
};

class ServiceStore : public api::BaseServiceBasic {
 public:
  virtual errors::Err Clear() = 0;
  // Replaces the wrapped source; the cache files stay valid.
  virtual void ExchangeUnderlayingService(std::shared_ptr<api::BaseServiceBasic> source) = 0;
};

std::unique_ptr<ServiceStore> NewServiceStore(std::shared_ptr<api::BaseServiceBasic> source, std::string directory);

}  // namespace dbservice::store
