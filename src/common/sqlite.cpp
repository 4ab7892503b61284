/*
 * Wraps SQLite connections, statements and transactions so that failures come back as Results
 * carrying the library's message and cleanup happens in destructors. A connection from
 * Database::open prepares statements, which are bound, stepped and then read column by column;
 * each typed read checks the stored type first, and text is also checked as UTF-8. A Statement
 * keeps the plain connection pointer for its error text. A Transaction points at the Database
 * object itself, which must therefore stay alive and in place until the transaction ends.
 */
#include "common/sqlite.h"

#include <sqlite3.h>

#include <string>

namespace common::sqlite {
namespace {

// SQLite keeps one current message per connection, so this must run before another call on the
// same connection replaces it. A null handle is what sqlite3_open_v2 leaves when it cannot
// allocate the connection.
std::string message_of(sqlite3* db) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return m ? m : "out of memory";
}

// Only SQLITE_OK counts as success, so this does not suit sqlite3_step, whose good outcomes are
// SQLITE_ROW and SQLITE_DONE.
Result<void> check(int rc, sqlite3* db) {
  if (rc == SQLITE_OK) return {};
  return fail(message_of(db));
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Where the first invalid UTF-8 sequence starts, and how many bytes it spans (0 when the text
// merely ends in the middle of a character); nullopt for valid text.
struct Utf8Fault {
  size_t valid_up_to;
  size_t length;
};

// Checks one character per round: the lead byte sets how many continuation bytes must follow. For
// the bytes 61 E2 82 41 the result is {1, 2}, since E2 82 is a good start that 41 breaks; for 61
// E2 82 it is {1, 0}, since the text ends too early.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // The narrowed second byte rules out overlong forms after E0 and F0, surrogates after ED and
      // values above U+10FFFF after F4.
      if (b0 == 0xE0) lower = 0xA0;
      if (b0 == 0xED) upper = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lower = 0x90;
      if (b0 == 0xF4) upper = 0x8F;
    } else {
      // Continuation bytes 80 to BF, and C0, C1 and F5 to FF, cannot start a character.
      return Utf8Fault{i, 1};
    }
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return Utf8Fault{i, 0};
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < lower || b > upper) return Utf8Fault{i, k};
      // The narrowed range holds for the second byte only.
      lower = 0x80;
      upper = 0xBF;
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace

// sqlite3_close_v2 defers the real close until the last statement is finalized, so a Database may
// be destroyed before its Statements.
void Database::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Database::~Database() = default;

Result<Database> Database::open(const std::filesystem::path& path, OpenMode mode,
                                int busy_timeout_ms) {
  const std::string name = path.string();
  // c_str() would end at the NUL and a different file would be opened.
  if (name.find('\0') != std::string::npos) return fail("file name contains a NUL byte");
  // With SQLITE_OPEN_URI a name starting with "file:" is read as a URI. SQLITE_OPEN_NOMUTEX drops
  // the connection's own lock, so two threads must not use one connection at the same time.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Database db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) return fail(message_of(raw));
  // Later calls return extended codes, so a comparison with a primary code such as SQLITE_BUSY
  // would miss its variants.
  sqlite3_extended_result_codes(raw, 1);
  if (auto r = check(sqlite3_busy_timeout(raw, busy_timeout_ms), raw); !r) return fail(r.error());
  return db;
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  const std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  // The message is copied before the buffer is freed. When one of several statements fails, those
  // before it have already run.
  std::string message = err ? err : message_of(db_.get());
  sqlite3_free(err);
  return fail(std::move(message));
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed, so the view needs no terminator. Only the first statement is compiled;
  // the position of any text after it is not asked for.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(raw, db_.get());
  if (rc != SQLITE_OK) return fail(message_of(db_.get()));
  // Empty or comment-only SQL compiles without an error but gives no statement to step.
  if (!raw) return fail("not an SQL statement");
  return stmt;
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
int64_t Database::changes() const { return sqlite3_changes64(db_.get()); }
std::string Database::last_error() const { return message_of(db_.get()); }

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Statement::~Statement() = default;

// SQLite refuses binds on a statement that has been stepped and not reset, so reuse goes reset,
// bind, step.
Result<void> Statement::bind(int index, int64_t value) {
  return check(sqlite3_bind_int64(stmt_.get(), index, value), db_);
}

Result<void> Statement::bind(int index, double value) {
  return check(sqlite3_bind_double(stmt_.get(), index, value), db_);
}

Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the step.
  return check(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8),
               db_);
}

Result<void> Statement::bind(int index, const std::optional<std::string>& value) {
  // An absent value becomes NULL, while an empty string stays an empty text.
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Result<void> Statement::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Result<void> Statement::bind_null(int index) {
  return check(sqlite3_bind_null(stmt_.get(), index), db_);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(message_of(db_));
}

Result<void> Statement::run() {
  // Rows are discarded; a statement that returns some, such as an INSERT with RETURNING, is still
  // carried to its end.
  for (;;) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

Result<void> Statement::reset() {
  // The code sqlite3_reset returns repeats the last step's failure, which step already reported.
  sqlite3_reset(stmt_.get());
  // sqlite3_reset keeps old bindings; clearing them makes a parameter that is not bound again NULL
  // instead of the previous value.
  return check(sqlite3_clear_bindings(stmt_.get()), db_);
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_.get(), column); }
int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

namespace {

// The column's type when it may be read, or the error for a column outside the row.
Result<int> checked_type(sqlite3_stmt* stmt, int column) {
  // SQLite's column functions give an undefined result for an index outside the row, so the bounds
  // are tested first: with three columns, 0 to 2 pass and 3 is an error.
  if (column < 0 || column >= sqlite3_column_count(stmt))
    return fail("Invalid column index: " + std::to_string(column));
  return sqlite3_column_type(stmt, column);
}

std::unexpected<std::string> wrong_type(sqlite3_stmt* stmt, int column, int type) {
  const char* name = sqlite3_column_name(stmt, column);
  return fail(std::string("Invalid column type ") + type_name(type) +
              " at index: " + std::to_string(column) + ", name: " + (name ? name : ""));
}

// Callers have already checked for SQLITE_TEXT. The view points into SQLite's memory, so it must
// be used or copied before the statement moves on.
Result<std::string_view> read_text_view(sqlite3_stmt* stmt, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  // The length comes from SQLite after the text was fetched, so embedded NUL bytes do not cut the
  // value short.
  std::string_view value(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
  if (auto fault = find_utf8_fault(value)) {
    std::string m = "Conversion error from type Text at index: " + std::to_string(column) + ", ";
    if (fault->length == 0)
      m += "incomplete utf-8 byte sequence from index " + std::to_string(fault->valid_up_to);
    else
      m += "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
           std::to_string(fault->valid_up_to);
    return fail(std::move(m));
  }
  return value;
}

}  // namespace

Result<int64_t> Statement::column_i64(int column) const {
  auto type = checked_type(stmt_.get(), column);
  if (!type) return fail(type.error());
  // This is the type of the value stored in this row, not the declared type of the column, so a
  // text value is refused even in an INTEGER column.
  if (*type != SQLITE_INTEGER) return wrong_type(stmt_.get(), column, *type);
  return sqlite3_column_int64(stmt_.get(), column);
}

Result<std::optional<int64_t>> Statement::column_opt_i64(int column) const {
  auto type = checked_type(stmt_.get(), column);
  if (!type) return fail(type.error());
  if (*type == SQLITE_NULL) return std::optional<int64_t>();
  if (*type != SQLITE_INTEGER) return wrong_type(stmt_.get(), column, *type);
  return std::optional<int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

Result<std::string> Statement::column_text(int column) const {
  auto type = checked_type(stmt_.get(), column);
  if (!type) return fail(type.error());
  if (*type != SQLITE_TEXT) return wrong_type(stmt_.get(), column, *type);
  auto text = read_text_view(stmt_.get(), column);
  if (!text) return fail(text.error());
  // Copied, so the result outlives the next step.
  return std::string(*text);
}

Result<std::optional<std::string>> Statement::column_opt_text(int column) const {
  auto view = column_opt_view(column);
  if (!view) return fail(view.error());
  // The outer layer holds the read error and the inner one NULL, so the two are tested separately.
  if (!*view) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**view));
}

Result<std::optional<std::string_view>> Statement::column_opt_view(int column) const {
  auto type = checked_type(stmt_.get(), column);
  if (!type) return fail(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::string_view>();
  if (*type != SQLITE_TEXT) return wrong_type(stmt_.get(), column, *type);
  auto text = read_text_view(stmt_.get(), column);
  if (!text) return fail(text.error());
  return std::optional<std::string_view>(*text);
}

Result<double> Statement::column_f64(int column) const {
  auto type = checked_type(stmt_.get(), column);
  if (!type) return fail(type.error());
  if (*type == SQLITE_FLOAT) return sqlite3_column_double(stmt_.get(), column);
  // Integers are accepted as well, so a stored 3 reads as 3.0; magnitudes above 2^53 may be
  // rounded.
  if (*type == SQLITE_INTEGER)
    return static_cast<double>(sqlite3_column_int64(stmt_.get(), column));
  return wrong_type(stmt_.get(), column, *type);
}

Result<Transaction> Transaction::begin(Database& db, Mode mode) {
  // BEGIN IMMEDIATE takes the write lock at once, so a conflict with another writer shows here;
  // BEGIN DEFERRED takes no lock until the first statement that needs one.
  auto r = db.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return fail(r.error());
  return Transaction(&db);
}

// The source is emptied so that its destructor does not roll back the transaction now held by the
// new object.
Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

// Autocommit is off exactly while a transaction is open, so nothing is sent when SQLite has
// already rolled back by itself after an error.
Transaction::~Transaction() {
  // A failed COMMIT can leave the transaction open; rolling back here closes it either way.
  if (db_ && !sqlite3_get_autocommit(db_->handle())) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!db_) return fail("no transaction is active");
  auto r = db_->exec("COMMIT");
  // db_ stays set after a failure, so the caller can commit again, or the destructor rolls back.
  if (!r) return r;
  db_ = nullptr;
  return {};
}

}  // namespace common::sqlite
