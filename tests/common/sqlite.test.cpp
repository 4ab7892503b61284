/*
 * Exercises a C++ layer over SQLite on real database files, so that several connections can meet
 * on the same data. Failures come back as values carrying a message, and the tests compare those
 * messages word for word. A connection is opened first, statements prepared on it go through bind,
 * step and reset, and a transaction guard covers a scope. The fixture gives each test a fresh
 * directory and one database path.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using common::sqlite::Database;
using common::sqlite::Statement;
using common::sqlite::Transaction;

// The directory name joins the process id and the test name, so parallel runs and different tests
// do not touch each other's files.
class SqliteTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("ostrevane-sqlite-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left files behind; tests count on starting
    // without a database.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "archive.db";
  }
  // Connections are locals of the test bodies, so they are destroyed before the directory is
  // removed.
  void TearDown() override { fs::remove_all(dir_); }

  // Each call makes a separate connection to the same file, owned by the caller. EXPECT is used
  // because ASSERT works only in functions returning void.
  Database open(int busy_timeout_ms = 5000) {
    auto db = Database::open(path_, Database::OpenMode::ReadWriteCreate, busy_timeout_ms);
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
  }

  // Needs a table named t. It counts what this connection sees, which includes its own uncommitted
  // rows.
  int64_t count(Database& db) {
    auto st = db.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(st.has_value()) << st.error();
    EXPECT_EQ(st->step(), true);
    return st->column_i64(0).value();
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(SqliteTest, OpensWithConnectionSettings) {
  EXPECT_FALSE(fs::exists(path_));
  Database db = open();
  EXPECT_TRUE(fs::exists(path_));
  // One thread at a time uses a connection, so it carries no mutex of its own.
  EXPECT_EQ(sqlite3_db_mutex(db.handle()), nullptr);

  ASSERT_TRUE(db.exec("CREATE TABLE t(k TEXT UNIQUE); INSERT INTO t VALUES('a')"));
  auto dup = db.exec("INSERT INTO t VALUES('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: t.k");
  // sqlite3_extended_errcode gives the extended code in any case, while sqlite3_errcode does so
  // only once extended codes are switched on. That makes the second check the telling one.
  EXPECT_EQ(sqlite3_extended_errcode(db.handle()), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(sqlite3_errcode(db.handle()), SQLITE_CONSTRAINT_UNIQUE);  // extended codes are on
}

TEST_F(SqliteTest, OpenFailuresCarrySqliteText) {
  auto missing = Database::open(dir_ / "missing.db", Database::OpenMode::ReadWrite);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
  // ReadWrite must not create the file, even as a side effect of failing.
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));

  auto in_missing_dir = Database::open(dir_ / "no" / "such" / "x.db");
  ASSERT_FALSE(in_missing_dir);
  EXPECT_EQ(in_missing_dir.error(), "unable to open database file");

  // Passed on as a C string, this path would end at the NUL and name a different file, a.
  EXPECT_FALSE(Database::open(fs::path(std::string("a\0b.db", 6))));
}

TEST_F(SqliteTest, UriFileNamesAreHonoured) {
  {
    // The table is made first because the read-only connection below could not create it.
    Database db = open();
    ASSERT_TRUE(db.exec("CREATE TABLE t(v)"));
  }
  auto ro = Database::open("file:" + path_.string() + "?mode=ro");
  ASSERT_TRUE(ro) << ro.error();
  auto write = ro->exec("INSERT INTO t VALUES(1)");
  // The refused write proves that mode=ro was taken as a parameter and not as part of the file
  // name.
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "attempt to write a readonly database");
}

TEST_F(SqliteTest, StatementsBindStepAndReset) {
  Database db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL)"));
  auto ins = db.prepare("INSERT INTO t(name, score) VALUES(?1, ?2)");
  ASSERT_TRUE(ins) << ins.error();
  // Covers plain text, NULL, and text with a NUL inside, whose length of 3 has to be given
  // explicitly.
  const std::optional<std::string> names[] = {"甲", std::nullopt, std::string("a\0b", 3)};
  for (const auto& name : names) {
    ASSERT_TRUE(ins->bind(1, name));
    ASSERT_TRUE(ins->bind(2, 1.5));
    ASSERT_TRUE(ins->run());
    EXPECT_EQ(db.changes(), 1);
    // SQLite refuses to bind to a statement that has been stepped but not reset, so each round
    // ends with a reset.
    ASSERT_TRUE(ins->reset());
  }
  EXPECT_EQ(db.last_insert_rowid(), 3);

  // reset clears the bindings: an unbound parameter is NULL.
  ASSERT_TRUE(ins->run());
  auto sel = db.prepare("SELECT name, score FROM t WHERE id = ?1");
  ASSERT_TRUE(sel);
  // Row 4 is the one inserted without bindings, so both its columns are NULL. The optional read
  // gives nullopt, while the strict one reports type, index and column name.
  ASSERT_TRUE(sel->bind(1, 4));
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_opt_text(0).value(), std::nullopt);
  EXPECT_EQ(sel->column_i64(1).error(), "Invalid column type Null at index: 1, name: score");

  ASSERT_TRUE(sel->reset());
  ASSERT_TRUE(sel->bind(1, 3));
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_text(0), std::string("a\0b", 3));  // embedded NUL kept
  // Reaching the end of the rows is false, not an error. The comparison would also fail if step
  // returned an error.
  EXPECT_EQ(sel->step(), false);
  EXPECT_EQ(sel->column_count(), 2);

  ASSERT_TRUE(sel->reset());
  // The statement has a single parameter, ?1. SQLite's message speaks of a column although the
  // index is a parameter's.
  auto out_of_range = sel->bind(3, 1);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error(), "column index out of range");
}

TEST_F(SqliteTest, FailuresCarrySqliteText) {
  Database db = open();
  auto missing = db.prepare("SELECT * FROM nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such table: nope");
  EXPECT_EQ(db.last_error(), "no such table: nope");

  // The message concerns the second statement, so exec reads on past the first semicolon.
  auto syntax = db.exec("CREATE TABLE t(v); SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error(), "near \"SELEC\": syntax error");

  ASSERT_TRUE(db.exec("CREATE TABLE c(v INTEGER CHECK (v > 0))"));
  auto ins = db.prepare("INSERT INTO c VALUES(?1)");
  ASSERT_TRUE(ins->bind(1, -1));
  // The constraint is checked when the row is written, so bind accepts -1 and the failure appears
  // at step.
  auto step = ins->step();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "CHECK constraint failed: v > 0");

  // SQLite itself reports success for text without a statement and hands back a null handle;
  // prepare turns that into a failure.
  EXPECT_FALSE(db.prepare(""));
  EXPECT_FALSE(db.prepare("-- only a comment"));
}

// Each read accepts its own storage class only; the optional forms add NULL.
TEST_F(SqliteTest, ColumnReadsAreStrict) {
  Database db = open();
  // One row holds every storage class. CAST from a blob to TEXT keeps the bytes unchecked, which
  // is how invalid UTF-8 gets into a text column: 61 FF 62 breaks at index 1, and 61 E2 82 ends
  // inside a three-byte character.
  auto st = db.prepare(
      "SELECT 7 AS id, 2.5 AS r, '12' AS t, x'00' AS b, NULL AS n, CAST(x'61FF62' AS TEXT) AS bad,"
      " CAST(x'61E282' AS TEXT) AS cut");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step(), true);

  using Read = std::function<std::string(const Statement&, int)>;
  // Reduces results of different types to one string, so that all the reads fit in a single table.
  auto outcome = [](const auto& r) -> std::string { return r ? "ok" : r.error(); };
  const Read i64 = [&](const Statement& s, int c) { return outcome(s.column_i64(c)); };
  const Read opt_i64 = [&](const Statement& s, int c) { return outcome(s.column_opt_i64(c)); };
  const Read text = [&](const Statement& s, int c) { return outcome(s.column_text(c)); };
  const Read opt_text = [&](const Statement& s, int c) { return outcome(s.column_opt_text(c)); };
  const Read f64 = [&](const Statement& s, int c) { return outcome(s.column_f64(c)); };

  struct Case {
    const char* read_name;
    const Read* read;
    int column;
    const char* expected;
  };
  const Case cases[] = {
      {"i64", &i64, 0, "ok"},
      {"i64", &i64, 1, "Invalid column type Real at index: 1, name: r"},
      {"i64", &i64, 2, "Invalid column type Text at index: 2, name: t"},
      {"i64", &i64, 3, "Invalid column type Blob at index: 3, name: b"},
      {"i64", &i64, 4, "Invalid column type Null at index: 4, name: n"},
      {"i64", &i64, 7, "Invalid column index: 7"},
      {"opt_i64", &opt_i64, 0, "ok"},
      {"opt_i64", &opt_i64, 4, "ok"},
      {"opt_i64", &opt_i64, 2, "Invalid column type Text at index: 2, name: t"},
      {"text", &text, 2, "ok"},
      {"text", &text, 0, "Invalid column type Integer at index: 0, name: id"},
      {"text", &text, 3, "Invalid column type Blob at index: 3, name: b"},
      {"text", &text, 4, "Invalid column type Null at index: 4, name: n"},
      {"text", &text, 5,
       "Conversion error from type Text at index: 5, invalid utf-8 sequence of 1 bytes from "
       "index 1"},
      {"text", &text, 6,
       "Conversion error from type Text at index: 6, incomplete utf-8 byte sequence from index 1"},
      {"text", &text, -1, "Invalid column index: -1"},
      {"opt_text", &opt_text, 4, "ok"},
      {"opt_text", &opt_text, 2, "ok"},
      {"opt_text", &opt_text, 1, "Invalid column type Real at index: 1, name: r"},
      {"f64", &f64, 1, "ok"},
      {"f64", &f64, 0, "ok"},
      {"f64", &f64, 2, "Invalid column type Text at index: 2, name: t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*c.read)(*st, c.column), c.expected) << c.read_name << " of column " << c.column;
  }
  EXPECT_EQ(st->column_i64(0), 7);
  EXPECT_EQ(st->column_text(2), "12");
  // A float read accepts an integer column too, whereas the integer read refuses a real one.
  EXPECT_EQ(st->column_f64(0), 7.0);
  EXPECT_EQ(st->column_type(3), SQLITE_BLOB);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Database db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t(v)"));
  for (auto mode : {Transaction::Mode::Deferred, Transaction::Mode::Immediate}) {
    {
      auto tx = Transaction::begin(db, mode);
      ASSERT_TRUE(tx) << tx.error();
      ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
      // Both guards end with this block, but only the new one still holds the transaction.
      Transaction moved = std::move(*tx);  // the moved-from guard must not roll back twice
    }
    EXPECT_EQ(count(db), 0);
    // Autocommit is on again only when no transaction is open, so the rollback really ended it.
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
  }
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(db), 1);
  // A second connection sees only committed rows, which shows that the commit reached the file.
  Database other = open();
  EXPECT_EQ(count(other), 1);

  // A transaction inside a transaction is SQLite's error.
  auto outer = Transaction::begin(db);
  ASSERT_TRUE(outer);
  // The outer guard stays open here. It is declared after db and so destroyed before it, while the
  // connection still exists.
  auto inner = Transaction::begin(db);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), "cannot start a transaction within a transaction");
}

TEST_F(SqliteTest, ImmediateTakesTheWriteLockAndOthersWaitTheBusyTimeout) {
  Database setup = open();
  ASSERT_TRUE(setup.exec("CREATE TABLE t(v)"));
  Database writer = open();
  // A short timeout keeps the blocked insert below from holding up the test for the default five
  // seconds.
  Database waiter = open(/*busy_timeout_ms=*/200);

  {
    // A deferred transaction takes no lock until it writes.
    auto deferred = Transaction::begin(writer, Transaction::Mode::Deferred);
    ASSERT_TRUE(deferred);
    EXPECT_TRUE(waiter.exec("INSERT INTO t VALUES(1)"));
  }
  // The deferred guard has to be gone by now, since the same connection cannot begin a second
  // transaction. Immediate mode takes the write lock at once, before any row is written.
  auto immediate = Transaction::begin(writer, Transaction::Mode::Immediate);
  ASSERT_TRUE(immediate);
  const auto start = std::chrono::steady_clock::now();
  auto blocked = waiter.exec("INSERT INTO t VALUES(2)");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "database is locked");
  // Without a busy timeout the insert would fail immediately. The bound sits below 200 ms to allow
  // for coarse sleeps, and there is no upper bound because a loaded machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  ASSERT_TRUE(immediate->commit());
  EXPECT_TRUE(waiter.exec("INSERT INTO t VALUES(3)"));
  // Rows 1 and 3 were stored; row 2 was turned away by the lock.
  EXPECT_EQ(count(setup), 2);
}

}  // namespace
