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

// The two data migrations open runs (exposed for tools; open_database already calls them).
// Posts re-derived from stored feed rows while no post is stored at all.
Result<void> migrate_legacy_dynamics(common::sqlite::Database& db);
// Categories filled in for posts stored before the column existed.
Result<void> migrate_dynamic_categories(common::sqlite::Database& db);

}  // namespace archive
