// The SQLite layer under the device-database file reader: a pool of
// read-only connections and one way to run a statement and read its rows.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "dbservice/dto/records.h"
#include "dbservice/errors/errors.h"

namespace dbservice::device_db::sqlite {

// A positional parameter.
using Param = std::variant<int64_t, std::string>;

// One read-only connection with the statements prepared on it, kept by
// their text for reuse: a statement is reset and bound afresh instead of
// compiled again.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* Db() const { return db_; }
  // The prepared statement of the text, ready to bind and step; null with
  // SQLite's text on failure. Give it back with Done.
  std::pair<sqlite3_stmt*, std::string> Prepare(const std::string& text);
  // Resets the statement (which ends its read of the file) and keeps it
  // when there is room; finalizes it otherwise.
  void Done(sqlite3_stmt* stmt, const std::string& text);
  // Finalizes every kept statement and closes the connection; SQLite's
  // failure text, empty on success.
  std::string Close();

 private:
  static constexpr size_t kMaxStatements = 64;
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// Read-only connections to one file, opened when first needed. Concurrent
// statements each borrow a connection of their own.
class Pool {
 public:
  explicit Pool(std::string path);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, or the text telling why none can be had.
  std::pair<std::unique_ptr<Connection>, std::string> Acquire();
  void Release(std::unique_ptr<Connection> conn);
  // Closes the idle connections; borrowed ones close when returned. Later
  // Acquire calls fail. Returns the failure text, empty on success.
  std::string Close();

 private:
  static constexpr size_t kMaxIdle = 8;
  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  bool closed_ = false;
};

// One row of a running statement. The typed readers convert a column into
// its destination; the first failure is kept in Failure() and later reads
// return empty values.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int Columns() const;
  int32_t Int32(int col);
  int64_t Int64(int col);
  std::optional<int64_t> OptInt64(int col);
  double Double(int col);
  std::optional<double> OptDouble(int col);
  std::string Str(int col);
  bool Bool(int col);
  // An untyped column: absent for NULL.
  std::optional<dto::AnyValue> Any(int col);
  const std::string& Failure() const { return failure_; }

 private:
  bool IsNull(int col, const char* type);
  void Fail(int col, const std::string& why);
  sqlite3_stmt* stmt_;
  std::string failure_;
};

// How long one lookup may run its statements (10 s): a file whose views
// never finish (an endless recursive query, say) would otherwise hold the
// caller, and the device-database front's lock, for ever. Tests shorten it.
std::chrono::milliseconds LookupTimeout();
void SetLookupTimeout(std::chrono::milliseconds timeout);

// Gives every statement the calling thread runs while it lives one common
// deadline, LookupTimeout() from its making; nested scopes keep the outer
// one's. Without a scope each statement has a deadline of its own.
class LookupDeadline {
 public:
  LookupDeadline();
  ~LookupDeadline();
  LookupDeadline(const LookupDeadline&) = delete;
  LookupDeadline& operator=(const LookupDeadline&) = delete;

 private:
  bool outer_;
};

// Runs the statement (after the query frame) with the parameters bound in
// order, calling onRow for each row until it returns false. Any failure to
// run the statement, to convert a row (onRow leaves it in the Row) or after
// the rows is a general error of the database file carrying SQLite's text;
// a statement still running at the deadline is stopped and fails with
// "The device database did not answer within %d ms".
errors::Err Query(Pool& pool, const std::string& statement, const std::vector<Param>& params,
                  const std::function<bool(Row&)>& onRow);

}  // namespace dbservice::device_db::sqlite
