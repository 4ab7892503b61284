// Summaries of the owner's archive: the overview counts, everyone who liked or commented, and the
// ranking of the most active of them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace app {
class Host;
}
namespace common::sqlite {
class Statement;
}
namespace qlogin {
class QLoginState;
}

namespace archive {

// The statements, for anything that must run exactly the same work (benchmarks).
extern const char* const kPostCountSql;
extern const char* const kEventCountsSql;
extern const char* const kPictureCountSql;
extern const char* const kInteractorsSql;
extern const char* const kRankingSql;

struct ArchiveOverview {
  uint64_t dynamics = 0;
  uint64_t pictures = 0;
  uint64_t comments = 0;
  uint64_t likes = 0;
  uint64_t database_bytes = 0;
};

struct Interactor {
  std::string uin;
  std::string nickname;
  uint64_t likes = 0;
  uint64_t comments = 0;
  uint64_t total = 0;
  int64_t last_at = 0;
};

struct InteractionRank {
  std::string uin;
  std::string nickname;
  uint64_t interactions = 0;
  uint64_t likes = 0;
  uint64_t comments = 0;
};

void append_json(std::string& out, const ArchiveOverview& overview);
void append_json(std::string& out, const Interactor& interactor);
void append_json(std::string& out, const InteractionRank& rank);
void append_json(std::string& out, const std::vector<Interactor>& list);
void append_json(std::string& out, const std::vector<InteractionRank>& list);

// Columns: uin, nickname, event count, likes, comments, latest time.
Result<Interactor> interactor_from_row(const common::sqlite::Statement& row);
// Columns: uin, nickname, event count, likes, comments.
Result<InteractionRank> interaction_rank_from_row(const common::sqlite::Statement& row);

Result<ArchiveOverview> get_archive_overview(app::Host& host, qlogin::QLoginState& login);
Result<std::vector<Interactor>> list_interactors(app::Host& host, qlogin::QLoginState& login);
Result<std::vector<InteractionRank>> get_interaction_ranking(app::Host& host,
                                                             qlogin::QLoginState& login,
                                                             uint32_t limit);

}  // namespace archive
