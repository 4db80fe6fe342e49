#include "dbservice/device_db/device_db.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "dbservice/device_db/reader.h"
#include "utils/regex.h"

namespace dbservice::device_db {
namespace {

// Decided once, when the library loads.
const bool kUseViews = [] {
  const char* v = std::getenv("QUARN_DEVICE_DB_BYPASS_VIEWS");
  return !(v && std::strcmp(v, "1") == 0);
}();

const utils::Regex& TableNamePattern() {
  static const utils::Regex& re = *new utils::Regex("(?i)(Data|Console)_\\w+");  // never freed
  return re;
}

errors::Err General(const std::string& text) { return errors::New(errors::ErrorSource::File, text); }

// Checksum workers still running when the process exits. A reader may live
// for the whole process (the container is never torn down) or be closed by a
// background task, and OpenSSL frees its state in its own exit handler: an
// exit handler that runs before OpenSSL's stops every worker and waits for it.
struct RunningWorkers {
  std::mutex lock;
  std::condition_variable done;
  int count = 0;
  std::atomic<bool> exiting{false};
};
RunningWorkers& Running() {
  static RunningWorkers& running = *new RunningWorkers();  // never freed: used during exit
  return running;
}

void StopWorkersAtExit() {
  RunningWorkers& running = Running();
  std::unique_lock<std::mutex> lock(running.lock);
  running.exiting.store(true);
  // A worker stops after at most one more block of the file.
  running.done.wait_for(lock, std::chrono::seconds(10), [&] { return running.count == 0; });
}

// Registers the exit handler once, after OpenSSL has registered its own:
// handlers run in the reverse order of registration. When the library is the
// first to set OpenSSL up, OpenSSL keeps its tables for the life of the
// process instead; a host that set it up first orders its own exit.
void RegisterExitStop() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    std::atexit(StopWorkersAtExit);
  });
}

}  // namespace

bool UseViews() { return kUseViews; }

std::string q(const std::string& statement) {
  const char* test = std::getenv("QUARN_DEVICE_DB_TEST");
  if (test && std::strcmp(test, "1") == 0 && TableNamePattern().Contains(statement)) {
    std::fprintf(stderr,
                 "The queries must strictly use the SwWeb views. Use QUARN_DEVICE_DB_BYPASS_VIEWS "
                 "environment variable for development.\n");
    std::abort();
  }
  if (kUseViews) return statement;
  std::string out;
  out.reserve(statement.size());
  size_t pos = 0;
  for (;;) {
    const size_t at = statement.find("SwWeb_", pos);
    if (at == std::string::npos) break;
    out.append(statement, pos, at - pos);
    out += "Data_";
    pos = at + 6;
  }
  out.append(statement, pos, std::string::npos);
  return out;
}

std::string getFirmwareVersionFilter(const std::optional<dto::FirmwareVersion>& fw, const std::string& alias) {
  if (!fw) return " AND (" + alias + ".Minor < 95 OR " + alias + ".Minor = 98)";
  std::string out;
  if (fw->Major >= 0) out += " AND " + alias + ".Major = " + std::to_string(fw->Major);
  if (fw->Minor >= 0) out += " AND " + alias + ".Minor = " + std::to_string(fw->Minor);
  return out;
}

std::string getFirmwareOrderByClause(const std::optional<dto::FirmwareVersion>& fw, const std::string& alias) {
  std::string out = "ORDER BY ";
  if (fw) out += alias + ".Build=" + std::to_string(fw->Build) + " DESC, ";
  out += alias + ".Major DESC, " + alias + ".Minor < 95 DESC, " + alias + ".Minor DESC, " + alias +
         ".Build DESC";
  return out;
}

std::pair<std::string, std::string> getParentJoinAndFilter(int32_t parentProductID) {
  if (parentProductID <= 0) return {};
  return {"JOIN SwWeb_ProductGroups PG ON PG.Id = PA.ParentProductGroupId",
          "AND PG.MemberId=" + std::to_string(parentProductID)};
}

std::string getModRestrict(const std::string& alias, Modified mod) {
  return "AND " + alias + ".ProductIsModified = " + (mod.Self ? "1" : "0") + " AND " + alias +
         ".ParentIsModified = " + (mod.Parent ? "1" : "0");
}

// ---- the reader ------------------------------------------------------------

deviceDB::deviceDB(std::string path)
    : filePath_(std::move(path)),
      checksumErr_(errors::NewType(errors::ErrorType::ChecksumNotReady, errors::ErrorSource::File,
                                   "Checksum is not calculated yet")) {}

deviceDB::~deviceDB() {
  stop_.store(true);
  if (worker_.joinable()) worker_.join();
  if (db_) db_->Close();
}

void deviceDB::ensureOpen() {
  std::call_once(openOnce_, [this] {
    openErr_ = open();
    // Only a file that opened is summed: the path of one that did not may
    // name anything, a device that never ends say.
    if (openErr_) return;
    RegisterExitStop();
    RunningWorkers& running = Running();
    {
      std::lock_guard<std::mutex> lock(running.lock);
      if (running.exiting.load()) return;  // the process is exiting: no checksum any more
      running.count++;
      try {
        worker_ = std::thread([this, &running] {
          calculateChecksum();
          OPENSSL_thread_stop();  // its thread-local state, before the exit handler may let OpenSSL go
          std::lock_guard<std::mutex> lock(running.lock);
          running.count--;
          running.done.notify_all();
        });
        return;
      } catch (const std::system_error&) {
        // Done below; it counts as a running worker all the same, so that
        // an exit meanwhile waits for it.
      }
    }
    // No thread could start (the host is at its thread limit): the file is
    // summed here, and the first lookup waits for it.
    calculateChecksum();
    std::lock_guard<std::mutex> lock(running.lock);
    running.count--;
    running.done.notify_all();
  });
}

errors::Err deviceDB::open() {
  if (filePath_.find('\0') != std::string::npos)
    return General("Cannot open the database: the path contains a NUL character");
  // SQLite opens the file blocking: a FIFO there would hold the open, and
  // with it the caller, for ever. A missing file is left to SQLite, which
  // reports it as usual.
  if (int fd = ::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); fd >= 0) {
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return General("Cannot open the database: " + filePath_ + " is not a regular file");
  }
  auto pool = std::make_unique<sqlite::Pool>(filePath_);
  if (auto err = checkCompatible(*pool)) {
    pool->Close();
    return err;
  }
  db_ = std::move(pool);
  return nullptr;
}

errors::Err deviceDB::checkCompatible(sqlite::Pool& pool) {
  if (!kUseViews) return nullptr;
  int32_t found = -1;
  auto err = sqlite::Query(pool, "SELECT * FROM SwWeb_SchemaVersion;", {}, [&](sqlite::Row& row) {
    if (row.Columns() != 1) {
      // A row with more columns than the one destination.
      (void)row.Int32(row.Columns());
      return false;
    }
    found = row.Int32(0);
    return false;
  });
  if (err) return err;
  if (found != kSchemaVersion)
    return errors::NewType(errors::ErrorType::Incompatible, errors::ErrorSource::File,
                           "Provided device database is not compatible (have version " + std::to_string(found) +
                               ", need " + std::to_string(kSchemaVersion) + ").");
  return nullptr;
}

std::pair<sqlite::Pool*, errors::Err> deviceDB::DB() {
  ensureOpen();
  if (openErr_) return {nullptr, openErr_};
  return {db_.get(), nullptr};
}

errors::Err deviceDB::CheckDB() {
  ensureOpen();
  return openErr_;
}

errors::Err deviceDB::Close() {
  auto [pool, err] = DB();
  if (err) return nullptr;
  const std::string failure = pool->Close();
  if (!failure.empty()) return General("Cannot close the database: " + failure);
  return nullptr;
}

std::pair<std::string, errors::Err> calculateChecksum(const std::string& path, const std::atomic<bool>* stop) {
  if (Running().exiting.load()) return {std::string(), General("Failed to read database file: the process is exiting")};
  // Without blocking, and only a regular file: anything else may never end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {std::string(), General("Cannot open the database: open " + path + ": " + std::strerror(errno))};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {std::string(), General("Cannot open the database: " + path + " is not a regular file")};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return {std::string(), General("Cannot open the database: open " + path + ": " + std::strerror(errno))};
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  errors::Err err;
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) err = General("Failed to read database file: MD5 is not available");
  unsigned char buf[1 << 16];
  while (!err) {
    if ((stop && stop->load()) || Running().exiting.load()) {
      err = General("Failed to read database file: the reader was closed");
      break;
    }
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) EVP_DigestUpdate(ctx, buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f)) err = General(std::string("Failed to read database file: ") + std::strerror(errno));
      break;
    }
  }
  std::fclose(f);
  std::string hex;
  if (!err) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    static const char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; i++) {
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
  }
  EVP_MD_CTX_free(ctx);
  return {hex, err};
}

void deviceDB::calculateChecksum() {
  auto [sum, err] = device_db::calculateChecksum(filePath_, &stop_);
  std::lock_guard<std::mutex> lock(checksumLock_);
  checksum_ = std::move(sum);
  checksumErr_ = std::move(err);
}

Result<std::string> deviceDB::GetFileChecksum() {
  ensureOpen();
  if (openErr_) return {std::string(), openErr_};
  std::lock_guard<std::mutex> lock(checksumLock_);
  return {checksum_, checksumErr_};
}

std::unique_ptr<DeviceDB> NewDeviceDB(const std::string& path) { return std::make_unique<deviceDB>(path); }

}  // namespace dbservice::device_db
