// The archive's SQLite file: where it lives, and opening it with its settings, its tables and the
// upgrades older files need.
#pragma once
#include <filesystem>

#include "app/host.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace archive {

inline constexpr const char* kDatabaseFileName = "ostrevane.sqlite3";

// The file inside the per-user data folder (the folder is created when missing).
Result<std::filesystem::path> database_path(app::Host& host);
// Opens the archive with its pragmas, creating the schema and running every pending upgrade.
Result<common::sqlite::Database> open_database(app::Host& host);
// The same on an explicit path (tests and tools).
Result<common::sqlite::Database> open_database_at(const std::filesystem::path& path);

}  // namespace archive
