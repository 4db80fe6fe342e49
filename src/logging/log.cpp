/*
 * Formats a line completely before taking the one output lock, so the lock covers just the write,
 * the flush and a switch of output. Writers first read an atomic flag without locking and look at
 * the stream again once they hold the lock. SetOutput changes stream and flag together under that
 * lock, and the environment's choice goes through it too.
 */
#include "logging/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "utils/format.h"

namespace logging {
namespace {

// One lock guards the output for both writing and switching, so a line is
// never written to a file that is being closed.
struct Output {
  std::mutex lock;
  dto::LogOutputMode mode = dto::LogOutputMode::Off;
  FILE* stream = nullptr;  // stdout, stderr or the open log file
  FILE* file = nullptr;    // the log file this logger opened, if any
  std::string filePath;
};

Output& Out() {
  // Never deleted, so a thread that still logs while static objects are destroyed finds a valid
  // mutex.
  static Output* out = new Output();  // lives until the process ends
  return *out;
}

std::atomic<bool> g_enabled{false};

}  // namespace

std::string LinePrefix(long long unixSeconds, long microseconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0: 126 and 11 print as "2026/12".
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, microseconds);
  return buf;
}

bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

void Println(std::string_view text) {
  if (!Enabled()) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::string line = LinePrefix(tv.tv_sec, static_cast<long>(tv.tv_usec));
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  Output& o = Out();
  std::lock_guard<std::mutex> g(o.lock);
  // Logging may have been switched off between the unlocked check above and taking the lock.
  if (!o.stream) return;
  // A failed write loses the line; nobody is told.
  fwrite(line.data(), 1, line.size(), o.stream);
  // Flushed per line, so a crash later on loses no line left in the stdio buffer.
  fflush(o.stream);
}

void Printf(const char* fmt, ...) {
  if (!Enabled()) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = utils::VSprintf(fmt, ap);
  va_end(ap);
  Println(text);
}

errors::Err SetOutput(dto::LogOutputMode mode, const std::string& filePath) {
  if (mode != dto::LogOutputMode::Off && mode != dto::LogOutputMode::Stdout &&
      mode != dto::LogOutputMode::Stderr && mode != dto::LogOutputMode::File) {
    return errors::ErrInvalidArgument(
        utils::Sprintf("Unknown log output mode: %d", static_cast<int>(mode)));
  }
  Output& o = Out();
  std::lock_guard<std::mutex> g(o.lock);
  FILE* previous = o.file;
  std::string previousPath = o.filePath;
  FILE* next = nullptr;
  switch (mode) {
    case dto::LogOutputMode::Stdout: next = stdout; break;
    case dto::LogOutputMode::Stderr: next = stderr; break;
    case dto::LogOutputMode::File: {
      int fd = open(filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
      if (!f) {
        // Saved first, as close() may overwrite errno. When fdopen fails, the descriptor is still
        // ours to close.
        int e = errno;
        if (fd >= 0) close(fd);
        return errors::ErrIOError("open", filePath, strerror(e));
      }
      next = f;
      o.file = f;
      o.filePath = filePath;
      break;
    }
    default: break;
  }
  o.mode = mode;
  o.stream = next;
  // Relaxed order is enough: the flag is just a hint, and the stream itself is read under the
  // lock.
  g_enabled.store(next != nullptr, std::memory_order_relaxed);
  if (previous) {
    // Still equal when the new mode is not File; after a switch to another file, o.file already
    // holds the new one and must stay.
    if (o.file == previous) {
      o.file = nullptr;
      o.filePath.clear();
    }
    if (fclose(previous) != 0) return errors::ErrIOError("close", previousPath, strerror(errno));
  }
  return nullptr;
}

EnvironmentChoice ParseEnvironment(const char* value) {
  std::string_view v = value ? value : "";
  // "file:/tmp/a.log" gives File with "/tmp/a.log". The match is case-sensitive, and unset or
  // unknown text ends as Off.
  if (v.substr(0, 5) == "file:") return {dto::LogOutputMode::File, std::string(v.substr(5))};
  if (v == "stderr") return {dto::LogOutputMode::Stderr, ""};
  if (v == "stdout") return {dto::LogOutputMode::Stdout, ""};
  return {dto::LogOutputMode::Off, ""};
}

void ConfigureFromEnvironment() {
  EnvironmentChoice c = ParseEnvironment(getenv("QUARNKIT_LOG"));
  if (errors::Err err = SetOutput(c.mode, c.path)) {
    fprintf(stderr, "QuarnKit: cannot open the log file selected by QUARNKIT_LOG: %s\n",
            err->Message().c_str());
  }
}

}  // namespace logging
