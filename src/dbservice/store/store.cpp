#include "dbservice/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "dbservice/dto/json.h"
#include "logging/log.h"

namespace dbservice::store {
namespace {

// A cache file larger than this is not read (a store file is a few hundred
// kilobytes at most); it counts as unreadable.
constexpr off_t kMaxFileSize = 64 << 20;

std::string Prefix() { return "cache" + std::to_string(kCacheVersion) + "_api" + kApiVersion; }

std::string FwPart(const std::optional<dto::FirmwareVersion>& fw) { return fw ? "_fw" + fw->String() : ""; }

std::string OsFailure(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

// mkdir -p with permission bits 0777 (before the umask).
std::string MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return OsFailure("mkdir", partial);
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return OsFailure("stat", dir);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return OsFailure("mkdir", dir);
  }
  return {};
}

std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32)};
  return std::to_string(rng() ^ counter.fetch_add(1));
}

}  // namespace

std::string DeviceInfoFileName(const api::GetDeviceInfoQuery& q) {
  std::string name = Prefix() + "_dev" + std::to_string(q.DeviceID) + FwPart(q.FW);
  if (q.Modified) name += "_mod";
  if (!q.Peripherals.empty()) {
    name += "_ps";
    for (size_t i = 0; i < q.Peripherals.size(); i++) {
      if (i) name += "-";
      name += std::to_string(q.Peripherals[i].PeripheralID);
      if (q.Peripherals[i].Modified) name += "mod";
    }
  }
  return name + ".json";
}

std::string BinaryDeviceInfoFileName(const api::GetBinaryDeviceInfoQuery& q) {
  std::string name = Prefix() + "_dev" + std::to_string(q.DeviceID) + FwPart(q.FW);
  if (q.PeripheralID) name += "_ps" + std::to_string(*q.PeripheralID);
  return name + "_binary.json";
}

std::string ServoTuningInfoFileName(const api::ProductInfo& q) {
  std::string name = Prefix() + "_servo_tuning_info_" + std::to_string(q.DeviceID) + FwPart(q.FW);
  if (q.PeripheralID) name += "_ps" + std::to_string(*q.PeripheralID);
  return name;
}

std::string fsStore::fileToPath(const std::string& name) const {
  if (directory_.empty()) return name;
  return directory_.back() == '/' ? directory_ + name : directory_ + "/" + name;
}

fsStore::ReadResult fsStore::Read(const std::string& name) const {
  ReadResult r;
  const std::string path = fileToPath(name);
  // Without blocking: a FIFO (or a link to one) in the store would
  // otherwise hold the open until some writer came. Only a regular file, as
  // the open descriptor shows it, is read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) r.failure = OsFailure("open", path);
    return r;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    r.failure = OsFailure("stat", path);
  } else if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    r.failure = OsFailure("read", path);
  } else if (st.st_size > kMaxFileSize) {
    r.failure = "read " + path + ": file too large";
  } else {
    char buf[1 << 15];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        r.failure = OsFailure("read", path);
        break;
      }
      if (n == 0) break;
      r.bytes.append(buf, static_cast<size_t>(n));
      if (static_cast<off_t>(r.bytes.size()) > kMaxFileSize) {
        r.failure = "read " + path + ": file too large";
        break;
      }
    }
  }
  close(fd);
  if (r.failure.empty()) r.found = true;
  else r.bytes.clear();
  return r;
}

std::string fsStore::Write(const std::string& name, const std::string& bytes) const {
  if (auto failure = MakeDirs(directory_); !failure.empty()) return failure;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = fileToPath("tmp_" + RandomSuffix());
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return OsFailure("open", tmp);
  }
  if (fd < 0) return OsFailure("open", tmp);
  std::string failure;
  size_t done = 0;
  while (done < bytes.size() && failure.empty()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = OsFailure("write", tmp);
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (failure.empty() && fsync(fd) != 0) failure = OsFailure("sync", tmp);
  if (close(fd) != 0 && failure.empty()) failure = OsFailure("close", tmp);
  if (failure.empty() && rename(tmp.c_str(), fileToPath(name).c_str()) != 0)
    failure = OsFailure("rename", tmp);
  if (!failure.empty()) unlink(tmp.c_str());
  return failure;
}

std::string fsStore::Clear() const {
  // Files of this cache format (any API version, every kind of answer). The
  // directory is listed, never matched as a pattern, so characters of the
  // directory's own name mean nothing.
  const std::string prefix = "cache" + std::to_string(kCacheVersion) + "_api";
  DIR* d = opendir(directory_.empty() ? "." : directory_.c_str());
  if (!d) return errno == ENOENT ? std::string() : OsFailure("open", directory_);
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = fileToPath(name);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return OsFailure("remove", path);
  }
  return {};
}

namespace {

errors::Err StoreFailed(const std::string& text) {
  return errors::NewType(errors::ErrorType::StoreFailed, errors::ErrorSource::Store, text);
}

class serviceStore final : public ServiceStore {
 public:
  serviceStore(std::shared_ptr<api::BaseServiceBasic> source, std::string directory)
      : service_(std::move(source)), store_(std::move(directory)) {}

  errors::Err Clear() override {
    const std::string failure = store_.Clear();
    if (!failure.empty()) return StoreFailed("Cannot clear the store: " + failure);
    return nullptr;
  }

  errors::Err Close() override {
    auto source = Source();
    return source ? source->Close() : nullptr;
  }

  void ExchangeUnderlayingService(std::shared_ptr<api::BaseServiceBasic> source) override {
    std::lock_guard<std::mutex> lock(mu_);
    service_ = std::move(source);
  }

  std::pair<dto::BinaryDeviceInfo, errors::Err> GetBinaryDeviceInfo(const api::GetBinaryDeviceInfoQuery& q) override {
    return Lookup<dto::BinaryDeviceInfo>(BinaryDeviceInfoFileName(q),
                                         [&](api::BaseServiceBasic& s) { return s.GetBinaryDeviceInfo(q); });
  }
  std::pair<dto::DeviceInfo, errors::Err> GetDeviceInfo(const api::GetDeviceInfoQuery& q) override {
    return Lookup<dto::DeviceInfo>(DeviceInfoFileName(q), [&](api::BaseServiceBasic& s) { return s.GetDeviceInfo(q); });
  }
  std::pair<dto::ServoTuningInfo, errors::Err> GetServoTuningInfo(const api::ProductInfo& q) override {
    return Lookup<dto::ServoTuningInfo>(ServoTuningInfoFileName(q),
                                        [&](api::BaseServiceBasic& s) { return s.GetServoTuningInfo(q); });
  }

  std::string String() const override {
    auto source = Source();
    return "ServiceStore(" + (source ? source->String() : std::string()) + ")";
  }

 private:
  std::shared_ptr<api::BaseServiceBasic> Source() const {
    std::lock_guard<std::mutex> lock(mu_);
    return service_;
  }

  template <class T, class Ask>
  std::pair<T, errors::Err> Lookup(const std::string& name, Ask ask) {
    if (auto hit = tryToRetrieve<T>(name)) return {std::move(*hit), nullptr};
    auto source = Source();
    if (!source) return {T{}, errors::New(errors::ErrorSource::Store, "No device database source")};
    auto [answer, err] = ask(*source);
    if (err) return {T{}, err};
    if (auto serr = storeData(name, answer)) return {T{}, serr};
    return {std::move(answer), nullptr};
  }

  // A file that cannot be read or decoded is a miss; the lookup then
  // replaces it with the source's answer.
  template <class T>
  std::optional<T> tryToRetrieve(const std::string& name) {
    auto r = store_.Read(name);
    if (!r.failure.empty()) {
      logging::Println("Cannot read the store: " + r.failure);
      return std::nullopt;
    }
    if (!r.found) return std::nullopt;
    T record{};
    if (auto err = dto::FromJson(r.bytes, record)) {
      logging::Println("Store data malformed: " + err->Text());
      return std::nullopt;
    }
    return record;
  }

  template <class T>
  errors::Err storeData(const std::string& name, const T& answer) {
    auto [bytes, err] = dto::ToJson(answer);
    if (err) {
      logging::Println("Cannot serialize data: " + err->Text());
      return errors::Wrap(errors::ErrorSource::Store, err->Text());
    }
    const std::string failure = store_.Write(name, bytes);
    if (!failure.empty()) {
      logging::Println("Cannot write to the store: " + failure);
      return StoreFailed("Cannot write to the store: " + failure);
    }
    return nullptr;
  }

  mutable std::mutex mu_;
  std::shared_ptr<api::BaseServiceBasic> service_;
  fsStore store_;
};

}  // namespace

std::unique_ptr<ServiceStore> NewServiceStore(std::shared_ptr<api::BaseServiceBasic> source, std::string directory) {
  return std::make_unique<serviceStore>(std::move(source), std::move(directory));
}

}  // namespace dbservice::store
