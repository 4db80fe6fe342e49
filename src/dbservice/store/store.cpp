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
#include <string>
#include <tuple>
#include <type_traits>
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
    // Absent, also when a part of the directory is not a directory (the
    // write then says why the store cannot be made).
    if (errno != ENOENT && errno != ENOTDIR) r.failure = OsFailure("open", path);
    return r;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    r.failure = OsFailure("stat", path);
  } else if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    r.failure = OsFailure("read", path);
  } else if (!S_ISREG(st.st_mode)) {
    r.failure = "read " + path + ": not a regular file";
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

// An entry is judged by what names its product and by its form, never by
// how much the product has: a source may answer with no commands or no
// settings, and the store serves back what it wrote. The form is what the
// writer puts in every answer: each field it never leaves out, and each
// field it did not leave out, with the kind of value it writes there (a
// string for a string, a list for a list, an object for a record or a map,
// and so inside them); null only where it writes an absent value as null.
// An entry in another form was not written by the store, as "{}", a lone
// "device" part or a "name" that is null (which reads as an empty name).

template <class T>
std::string FormFault(const nlohmann::json& j, const std::string& path);

// What the writer puts where a T goes.
template <class T>
const char* KindOf() {
  using namespace dto::json_detail;
  if constexpr (std::is_same_v<T, bool>) return "true or false";
  else if constexpr (std::is_integral_v<T>) return "an integer";
  else if constexpr (std::is_same_v<T, double>) return "a number";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, dto::AnyValue>) return "a number or a string";
  else if constexpr (IsOptional<T>::value) return KindOf<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "a list";
  else return "an object";
}

std::string WrongKind(const nlohmann::json& j, const std::string& path, const char* kind) {
  return (path.empty() ? std::string("it") : "its \"" + path + "\"") + " is " +
         (j.is_null() ? std::string("null") : std::string("a JSON ") + j.type_name()) + ", not " + kind;
}

template <class Rec, class M>
void CheckField(const nlohmann::json& j, const dto::Field<Rec, M>& f, const std::string& path, std::string& fault) {
  if (!fault.empty()) return;
  const std::string at = path.empty() ? f.key : path + "." + f.key;
  const auto it = j.find(f.key);
  if (it == j.end()) {
    if (!(f.flags & dto::kOmitEmpty)) fault = "it has no \"" + at + "\"";
    return;
  }
  // An absent value is left out there, never written as null.
  if ((f.flags & dto::kOmitEmpty) && it->is_null()) {
    fault = WrongKind(*it, at, KindOf<M>());
    return;
  }
  fault = FormFault<M>(*it, at);
}

// Why the JSON value is not in the form the writer gives a T at `path`
// ("it has no \"settings\"", "its \"device.name\" is null, not a string");
// empty when it is.
template <class T>
std::string FormFault(const nlohmann::json& j, const std::string& path) {
  using namespace dto::json_detail;
  bool fits = false;
  if constexpr (std::is_same_v<T, bool>) {
    fits = j.is_boolean();
  } else if constexpr (std::is_integral_v<T>) {
    fits = j.is_number_integer();
  } else if constexpr (std::is_same_v<T, double>) {
    fits = j.is_number();
  } else if constexpr (std::is_same_v<T, std::string>) {
    fits = j.is_string();
  } else if constexpr (std::is_same_v<T, dto::AnyValue>) {
    fits = j.is_number() || j.is_string();
  } else if constexpr (IsOptional<T>::value) {
    return j.is_null() ? std::string() : FormFault<typename T::value_type>(j, path);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return WrongKind(j, path, KindOf<T>());
    for (size_t i = 0; i < j.size(); i++)
      if (auto fault = FormFault<typename T::value_type>(j[i], path + "[" + std::to_string(i) + "]"); !fault.empty())
        return fault;
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return WrongKind(j, path, KindOf<T>());
    for (const auto& [key, item] : j.items())
      if (auto fault = FormFault<typename T::mapped_type>(item, path + "." + key); !fault.empty()) return fault;
    return {};
  } else {
    static_assert(Record<T>, "not a device-database record");
    if (!j.is_object()) return WrongKind(j, path, KindOf<T>());
    std::string fault;
    std::apply([&](const auto&... f) { (CheckField(j, f, path, fault), ...); }, T::Fields());
    return fault;
  }
  return fits ? std::string() : WrongKind(j, path, KindOf<T>());
}

// Why a decoded entry is not the answer to the query (not in the store's
// form, or another product); empty when it is.
std::string NotTheAnswer(const api::GetDeviceInfoQuery& q, const nlohmann::json& j, const dto::DeviceInfo& info) {
  if (auto fault = FormFault<dto::DeviceInfo>(j, {}); !fault.empty()) return fault;
  if (info.Device.DeviceID != q.DeviceID)
    return "it holds device " + std::to_string(info.Device.DeviceID) + ", not " + std::to_string(q.DeviceID);
  if (info.Peripherals.size() != q.Peripherals.size())
    return "it holds " + std::to_string(info.Peripherals.size()) + " peripherals, not " +
           std::to_string(q.Peripherals.size());
  for (size_t i = 0; i < q.Peripherals.size(); i++) {
    const dto::Peripheral& p = info.Peripherals[i];
    if (p.Device.DeviceID != q.Peripherals[i].PeripheralID)
      return "its peripheral " + std::to_string(i + 1) + " is " + std::to_string(p.Device.DeviceID) + ", not " +
             std::to_string(q.Peripherals[i].PeripheralID);
  }
  return {};
}

std::string NotTheAnswer(const api::GetBinaryDeviceInfoQuery& q, const nlohmann::json& j,
                         const dto::BinaryDeviceInfo& info) {
  if (auto fault = FormFault<dto::BinaryDeviceInfo>(j, {}); !fault.empty()) return fault;
  if (info.Device.DeviceID != q.DeviceID)
    return "it holds device " + std::to_string(info.Device.DeviceID) + ", not " + std::to_string(q.DeviceID);
  if (q.PeripheralID && !info.Peripheral) return "it holds no peripheral";
  if (q.PeripheralID && info.Peripheral->Device.DeviceID != *q.PeripheralID)
    return "its peripheral is " + std::to_string(info.Peripheral->Device.DeviceID) + ", not " +
           std::to_string(*q.PeripheralID);
  return {};
}

// A servo-tuning answer names no product: only its form is judged.
std::string NotTheAnswer(const api::ProductInfo&, const nlohmann::json& j, const dto::ServoTuningInfo&) {
  return FormFault<dto::ServoTuningInfo>(j, {});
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
    return Lookup<dto::BinaryDeviceInfo>(BinaryDeviceInfoFileName(q), q,
                                         [&](api::BaseServiceBasic& s) { return s.GetBinaryDeviceInfo(q); });
  }
  std::pair<dto::DeviceInfo, errors::Err> GetDeviceInfo(const api::GetDeviceInfoQuery& q) override {
    return Lookup<dto::DeviceInfo>(DeviceInfoFileName(q), q,
                                   [&](api::BaseServiceBasic& s) { return s.GetDeviceInfo(q); });
  }
  std::pair<dto::ServoTuningInfo, errors::Err> GetServoTuningInfo(const api::ProductInfo& q) override {
    return Lookup<dto::ServoTuningInfo>(ServoTuningInfoFileName(q), q,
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

  template <class T, class Query, class Ask>
  std::pair<T, errors::Err> Lookup(const std::string& name, const Query& q, Ask ask) {
    auto [hit, rerr] = tryToRetrieve<T>(name, q);
    if (rerr) return {T{}, rerr};
    if (hit) return {std::move(*hit), nullptr};
    auto source = Source();
    if (!source) return {T{}, errors::New(errors::ErrorSource::Store, "No device database source")};
    auto [answer, err] = ask(*source);
    if (err) return {T{}, err};
    if (auto serr = storeData(name, answer)) return {T{}, serr};
    return {std::move(answer), nullptr};
  }

  static errors::Err CannotRead(const std::string& text) {
    logging::Println("Cannot read the store: " + text);
    return StoreFailed("Cannot read the store: " + text);
  }

  // A hit, a miss (neither record nor error) or a failure. An entry that
  // does not decode is a miss, which the lookup then replaces with the
  // source's answer. One that exists but cannot be read, or that decodes
  // into something other than the answer, fails the lookup and stays: the
  // source is not asked.
  template <class T, class Query>
  std::pair<std::optional<T>, errors::Err> tryToRetrieve(const std::string& name, const Query& q) {
    auto r = store_.Read(name);
    if (!r.failure.empty()) return {std::nullopt, CannotRead(r.failure)};
    if (!r.found) return {};
    nlohmann::json j;
    T record{};
    errors::Err err = dto::json_detail::ParseJson(r.bytes, j);
    if (!err) err = dto::FromJsonValue(j, record);
    if (err) {
      logging::Println("Store data malformed: " + err->Text());
      return {};
    }
    if (auto why = NotTheAnswer(q, j, record); !why.empty())
      return {std::nullopt, CannotRead("the entry " + store_.fileToPath(name) +
                                       " is not the answer asked for (" + why + "); clear the store")};
    return {std::move(record), nullptr};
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
