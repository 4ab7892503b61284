// What the archive store tests share: a host whose data folder is a fresh temporary folder, and a
// few direct reads of the database file.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/host.h"
#include "common/sqlite.h"
#include "support/windowless_host.h"

namespace storetest {

// A windowless host whose data folder lies in a fresh temporary folder, removed at the end.
class TempHost : public testsupport::WindowlessHost {
 public:
  TempHost() : WindowlessHost({}, {}) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrevane-store-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    set_data_dir(root_ / "xdg" / "data" / "app");
  }
  ~TempHost() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path db_file() const { return data_path() / "ostrevane.sqlite3"; }
  Result<std::filesystem::path> cache_dir() override { return root_ / "cache"; }

 private:
  std::filesystem::path root_;
};

// A raw connection to the file, for setting up old schemas and reading results.
inline common::sqlite::Database raw(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  auto db = common::sqlite::Database::open(file);
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

inline void exec(common::sqlite::Database& db, const std::string& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error();
}

// Every row of a query, each value as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> rows(common::sqlite::Database& db,
                                                  const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement) << sql << ": " << statement.error();
  if (!statement) return out;
  while (true) {
    auto more = statement->step();
    EXPECT_TRUE(more) << more.error();
    if (!more || !*more) break;
    std::vector<std::string> row;
    for (int i = 0; i < statement->column_count(); ++i) {
      switch (statement->column_type(i)) {
        case SQLITE_NULL:
          row.push_back("NULL");
          break;
        case SQLITE_INTEGER:
          row.push_back(std::to_string(*statement->column_i64(i)));
          break;
        default:
          row.push_back(statement->column_text(i).value_or("?"));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

inline std::string one(common::sqlite::Database& db, const std::string& sql) {
  auto all = rows(db, sql);
  return all.empty() || all[0].empty() ? "<none>" : all[0][0];
}

}  // namespace storetest
