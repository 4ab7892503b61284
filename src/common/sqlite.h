// A thin owner of SQLite connections and statements. Column reads are strict: a value that is not
// of the asked type is an error, never a silent conversion.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

class Statement;

class Database {
 public:
  enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };
  // Opens (and with ReadWriteCreate creates) the file; busy_timeout_ms is how long a statement
  // waits for a lock held by another connection. The error is SQLite's text.
  static Result<Database> open(const std::filesystem::path& path,
                               OpenMode mode = OpenMode::ReadWriteCreate,
                               int busy_timeout_ms = 5000);
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database();

  // Runs one or more statements without results.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  int64_t last_insert_rowid() const;
  int64_t changes() const;
  std::string last_error() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement();

  // Positional parameters, 1-based (?1, ?2 …).
  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::optional<std::string>& value);
  Result<void> bind(int index, const std::optional<int64_t>& value);
  Result<void> bind_null(int index);
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Result<void> bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }

  // true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements without rows.
  Result<void> run();
  Result<void> reset();  // also clears bindings

  // Strict reads (0-based columns): an INTEGER column only, a TEXT column only; the optional forms
  // also accept NULL. Errors read like "Invalid column type Text at index: 0, name: id".
  Result<int64_t> column_i64(int column) const;
  Result<std::optional<int64_t>> column_opt_i64(int column) const;
  Result<std::string> column_text(int column) const;
  Result<std::optional<std::string>> column_opt_text(int column) const;
  // The same text without a copy, for reading a large text once: valid until the statement steps
  // or resets.
  Result<std::optional<std::string_view>> column_opt_view(int column) const;
  Result<double> column_f64(int column) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  int column_count() const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  sqlite3* db_ = nullptr;
};

// Rolls back on destruction unless commit() succeeded.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Transaction> begin(Database& db, Mode mode = Mode::Deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace common::sqlite
