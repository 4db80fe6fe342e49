/*
 * Runs a statement against one SQLite file and hands its rows to a callback, under a time limit.
 * Query borrows a connection from the Pool, takes a compiled statement from that connection's
 * cache, binds, steps, and wraps each result in a Row for the callback. A Borrowed guard returns
 * both on every exit, so the Pool must outlive running queries. The Pool's mutex covers only its
 * idle list and closed flag; a borrowed connection belongs to one caller. The deadline lives in
 * thread-local state, so a LookupDeadline scope affects only the thread that made it.
 */
#include "dbservice/device_db/sqlite.h"

#include <atomic>
#include <limits>

#include "dbservice/device_db/device_db.h"

namespace dbservice::device_db::sqlite {

Pool::Pool(std::string path) : path_(std::move(path)) {
  // The path is a plain file name, never a URI: a relative path that starts
  // with "file:" gets "./" in front, so that no SQLite build parses it.
  if (path_.rfind("file:", 0) == 0) path_ = "./" + path_;
}

Pool::~Pool() { Close(); }

Connection::~Connection() { Close(); }

std::pair<sqlite3_stmt*, std::string> Connection::Prepare(const std::string& text) {
  if (auto it = statements_.find(text); it != statements_.end()) {
    sqlite3_stmt* stmt = it->second;
    // While out of the map the statement can't be handed out twice; a second Prepare of the same
    // text compiles another one.
    statements_.erase(it);  // borrowed until Done
    return {stmt, {}};
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return {nullptr, sqlite3_errmsg(db_)};
  }
  if (!stmt) return {nullptr, "sql: empty statement"};
  return {stmt, {}};
}

void Connection::Done(sqlite3_stmt* stmt, const std::string& text) {
  if (!stmt) return;
  // The reset leaves bound values in place, so they are cleared separately; otherwise a later run
  // could see parameters of this one.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // Nothing is evicted: with 64 statements kept, a further text is finalized after each use. The
  // emplace also fails when the same text is already kept, and the duplicate is then finalized
  // below.
  if (statements_.size() < kMaxStatements && statements_.emplace(text, stmt).second) return;
  sqlite3_finalize(stmt);
}

std::string Connection::Close() {
  if (!db_) return {};
  // sqlite3_close refuses a connection that still has unfinalized statements, so these go first.
  for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  std::string failure;
  if (sqlite3_close(db_) != SQLITE_OK) failure = sqlite3_errmsg(db_);
  db_ = nullptr;
  return failure;
}

std::pair<std::unique_ptr<Connection>, std::string> Pool::Acquire() {
  {
    // The lock ends before a new file handle is opened, so a slow open doesn't block other
    // borrowers. If the pool closes meanwhile, Release closes the new connection on its return.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {nullptr, "sql: database is closed"};
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(conn), std::string()};
    }
  }
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking per connection, which relies on one thread at a time
  // using each one. READONLY makes a missing file an error instead of creating it.
  const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails. Its message belongs to that
    // handle, so it is copied before the close; without a handle the text comes from the code
    // alone.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return {nullptr, text};
  }
  // Another process may be replacing the file's contents; wait a little
  // for its lock instead of failing at once.
  sqlite3_busy_timeout(db, 2000);
  // Sorting and de-duplication stay in memory: the file is never written.
  sqlite3_exec(db, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
  return {std::make_unique<Connection>(db), std::string()};
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Limits only the idle connections, not the borrowed ones: a ninth returned while eight are
    // idle is closed below, outside the lock.
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn->Close();
}

std::string Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Taking the list out under the lock lets the closing run without it, and a second Close finds
    // nothing left to do.
    idle.swap(idle_);
  }
  std::string failure;
  for (auto& conn : idle) {
    std::string why = conn->Close();
    if (!why.empty() && failure.empty()) failure = why;
  }
  return failure;
}

int Row::Columns() const { return sqlite3_column_count(stmt_); }

void Row::Fail(int col, const std::string& why) {
  // The first failure wins, so the message names the column that broke the row.
  if (!failure_.empty()) return;
  const char* name = sqlite3_column_name(stmt_, col);
  failure_ = "sql: Scan error on column index " + std::to_string(col) + ", name \"" +
             std::string(name ? name : "") + "\": " + why;
}

// True means there is no value to read, and the failure is already recorded. That includes a
// column past the end: index 3 of a 3-column row reports 3 expected, not 4.
bool Row::IsNull(int col, const char* type) {
  if (col >= Columns()) {
    if (failure_.empty())
      failure_ = "sql: expected " + std::to_string(Columns()) + " destination arguments in Scan, not " +
                 std::to_string(col + 1);
    return true;
  }
  if (sqlite3_column_type(stmt_, col) != SQLITE_NULL) return false;
  Fail(col, std::string("converting NULL to ") + type + " is unsupported");
  return true;
}

int64_t Row::Int64(int col) {
  if (!failure_.empty() || IsNull(col, "int64")) return 0;
  // The stored type is checked first because SQLite would silently turn text such as "abc" into 0.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    Fail(col, "converting a non-integer value to int64 is unsupported");
    return 0;
  }
  return sqlite3_column_int64(stmt_, col);
}

int32_t Row::Int32(int col) {
  if (!failure_.empty() || IsNull(col, "int32")) return 0;
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    Fail(col, "converting a non-integer value to int32 is unsupported");
    return 0;
  }
  const int64_t v = sqlite3_column_int64(stmt_, col);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    Fail(col, "converting driver.Value type int64 (\"" + std::to_string(v) + "\") to a int32: value out of range");
    return 0;
  }
  return static_cast<int32_t>(v);
}

std::optional<int64_t> Row::OptInt64(int col) {
  if (!failure_.empty()) return std::nullopt;
  // A column past the end skips this shortcut and reaches Int64, which records the failure instead
  // of passing it off as NULL.
  if (col < Columns() && sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  const int64_t v = Int64(col);
  if (!failure_.empty()) return std::nullopt;
  return v;
}

double Row::Double(int col) {
  if (!failure_.empty() || IsNull(col, "float64")) return 0;
  const int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
    Fail(col, "converting a non-numeric value to float64 is unsupported");
    return 0;
  }
  return sqlite3_column_double(stmt_, col);
}

std::optional<double> Row::OptDouble(int col) {
  if (!failure_.empty()) return std::nullopt;
  if (col < Columns() && sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  const double v = Double(col);
  if (!failure_.empty()) return std::nullopt;
  return v;
}

std::string Row::Str(int col) {
  if (!failure_.empty() || IsNull(col, "string")) return {};
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  // The byte count is asked for after the text, since fetching the text may convert the value:
  // integer 12 becomes "12", 2 bytes. Using the count keeps embedded zero bytes.
  const int n = sqlite3_column_bytes(stmt_, col);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n)) : std::string();
}

bool Row::Bool(int col) {
  if (!failure_.empty() || IsNull(col, "bool")) return false;
  if (sqlite3_column_type(stmt_, col) == SQLITE_INTEGER) {
    const int64_t v = sqlite3_column_int64(stmt_, col);
    // Any other integer, such as 2, falls through to the failure below.
    if (v == 0 || v == 1) return v == 1;
  }
  Fail(col, "converting a value other than 0 or 1 to bool is unsupported");
  return false;
}

std::optional<dto::AnyValue> Row::Any(int col) {
  if (!failure_.empty()) return std::nullopt;
  if (col >= Columns()) {
    // Called only to record the column-count failure; the type name isn't used on that path.
    IsNull(col, "");
    return std::nullopt;
  }
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return dto::AnyValue::Int(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT:
      return dto::AnyValue::Float(sqlite3_column_double(stmt_, col));
    default: {  // text or blob: the bytes as text
      const void* bytes = sqlite3_column_blob(stmt_, col);
      const int n = sqlite3_column_bytes(stmt_, col);
      return dto::AnyValue::Str(bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(n))
                                      : std::string());
    }
  }
}

namespace {

errors::Err General(const std::string& text) { return errors::New(errors::ErrorSource::File, text); }

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> lookupTimeoutMs{10000};
thread_local bool tlsInLookup = false;
thread_local Clock::time_point tlsLookupDeadline{};

// SQLite calls it every few thousand steps of a statement; non-zero stops
// the statement.
int PastDeadline(void* deadline) {
  return Clock::now() >= *static_cast<const Clock::time_point*>(deadline) ? 1 : 0;
}

// Gives the statement back to its connection and the connection back to the
// pool on every path, without the progress handler of the lookup.
struct Borrowed {
  Pool& pool;
  const std::string& text;
  std::unique_ptr<Connection> conn;
  sqlite3_stmt* stmt = nullptr;
  bool progress = false;  // a progress handler to remove before the connection goes back
  // The handler goes first, because it points at a deadline on Query's stack that would dangle in
  // a pooled connection. The statement must be handed back before Release, after which another
  // thread may own the connection.
  ~Borrowed() {
    if (conn) {
      if (progress) sqlite3_progress_handler(conn->Db(), 0, nullptr, nullptr);
      conn->Done(stmt, text);
    }
    pool.Release(std::move(conn));
  }
};

}  // namespace

std::chrono::milliseconds LookupTimeout() { return std::chrono::milliseconds(lookupTimeoutMs.load()); }
void SetLookupTimeout(std::chrono::milliseconds timeout) { lookupTimeoutMs = timeout.count(); }

// Only the outermost scope on a thread sets the deadline, and only it clears the flag, so an inner
// scope ending early leaves the limit in force.
LookupDeadline::LookupDeadline() : outer_(!tlsInLookup) {
  if (!outer_) return;
  tlsInLookup = true;
  tlsLookupDeadline = Clock::now() + LookupTimeout();
}

LookupDeadline::~LookupDeadline() {
  if (outer_) tlsInLookup = false;
}

errors::Err Query(Pool& pool, const std::string& statement, const std::vector<Param>& params,
                  const std::function<bool(Row&)>& onRow) {
  const std::string text = q(statement);
  // Inside a scope the time is shared: with 10 s, a first statement taking 7 s leaves 3 s for the
  // next. Declared before the guard, so it is still alive when the guard removes the handler.
  const Clock::time_point deadline = tlsInLookup ? tlsLookupDeadline : Clock::now() + LookupTimeout();
  Borrowed b{pool, text, nullptr};
  auto [conn, failure] = pool.Acquire();
  if (!conn) return General(failure);
  b.conn = std::move(conn);
  sqlite3* db = b.conn->Db();
  // Checked every 1000 virtual-machine steps, a few microseconds apart.
  sqlite3_progress_handler(db, 1000, &PastDeadline, const_cast<Clock::time_point*>(&deadline));
  b.progress = true;
  auto late = [&] {
    return General("The device database did not answer within " +
                   std::to_string(LookupTimeout().count()) + " ms");
  };
  auto [stmt, why] = b.conn->Prepare(text);
  if (!stmt) {
    // Compiling may have to read the schema, so the deadline can stop this step too.
    if (sqlite3_errcode(db) == SQLITE_INTERRUPT) return late();
    return General(why);
  }
  b.stmt = stmt;
  for (size_t i = 0; i < params.size(); i++) {
    // SQLite numbers parameters from 1, so params[0] binds to index 1.
    const int index = static_cast<int>(i) + 1;
    int rc;
    if (const int64_t* n = std::get_if<int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(b.stmt, index, *n);
    } else {
      const std::string& s = std::get<std::string>(params[i]);
      rc = sqlite3_bind_text(b.stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return General(sqlite3_errmsg(db));
  }
  for (;;) {
    const int rc = sqlite3_step(b.stmt);
    if (rc == SQLITE_DONE) return nullptr;
    if (rc == SQLITE_INTERRUPT) return late();
    if (rc != SQLITE_ROW) return General(sqlite3_errmsg(db));
    Row row(b.stmt);
    const bool more = onRow(row);
    // Checked before the callback's answer, so a failed conversion is reported even when onRow
    // returned false.
    if (!row.Failure().empty()) return General(row.Failure());
    // Stopping early leaves the statement in mid-read; the guard's Done resets it.
    if (!more) return nullptr;
  }
}

}  // namespace dbservice::device_db::sqlite
