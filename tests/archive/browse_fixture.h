// A real archive file in a temporary folder, a signed-in owner, and helpers that seed posts and
// feed events the way the archiving task stores them.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/host.h"
#include "archive/database.h"
#include "archive/state.h"
#include "common/executor.h"
#include "common/sqlite.h"
#include "qlogin/session.h"

namespace browsetest {

namespace fs = std::filesystem;
using Text = std::optional<std::string>;

// Plays the host without any real windows. The cookies map doubles as the window list: a label
// with an entry counts as an open window, even if it has no cookies. Creating, focusing, closing
// or navigating reports success and changes nothing, so a test opens a window by adding its label
// to the map.
class TempHost : public app::Host {
 public:
  explicit TempHost(fs::path root) : root_(std::move(root)) {}
  fs::path data() const { return root_ / "data"; }
  fs::path cache() const { return root_ / "cache"; }

  std::map<std::string, std::vector<app::Cookie>> cookies;  // by window label
  // A non-empty text makes cache_dir() fail with it, and this takes precedence over
  // cache_override.
  std::string cache_error;
  // Set: the cache folder the host names instead, e.g. one that cannot be removed.
  std::optional<fs::path> cache_override;

  Result<fs::path> data_dir() override { return data(); }
  Result<fs::path> cache_dir() override {
    if (!cache_error.empty()) return fail(cache_error);
    return cache_override.value_or(cache());
  }
  bool request_exit(int) override { return true; }
  bool window_exists(const std::string& label) override { return cookies.contains(label); }
  Result<void> create_window(const app::WindowOptions&) override { return {}; }
  Result<void> focus_window(const std::string&) override { return {}; }
  Result<void> close_window(const std::string&) override { return {}; }
  Result<std::string> window_title(const std::string&) override { return std::string(); }
  Result<std::string> window_url(const std::string&) override { return std::string(); }
  Result<void> navigate(const std::string&, const std::string&) override { return {}; }
  Result<void> eval_script(const std::string&, const std::string&) override { return {}; }
  // The URL is ignored: the window's whole cookie list comes back, whatever the domain or path.
  Result<std::vector<app::Cookie>> cookies_for_url(const std::string& label,
                                                   const std::string&) override {
    return all_cookies(label);
  }
  // An unknown label is an error, while a known one without cookies gives an empty list.
  Result<std::vector<app::Cookie>> all_cookies(const std::string& label) override {
    auto it = cookies.find(label);
    if (it == cookies.end()) return fail("no such window");
    return it->second;
  }
  // Indexing the map creates a missing entry, so setting a cookie also makes the window exist.
  // Nothing is replaced: setting the same cookie twice keeps both.
  Result<void> set_cookie(const std::string& label, const app::Cookie& c) override {
    cookies[label].push_back(c);
    return {};
  }
  Result<void> delete_cookie(const std::string& label, const app::Cookie& c) override {
    // Name, domain and path identify a cookie. The value is not compared, so duplicates added by
    // set_cookie() are removed together.
    std::erase_if(cookies[label], [&](const app::Cookie& k) {
      return k.name == c.name && k.domain == c.domain && k.path == c.path;
    });
    return {};
  }

 private:
  fs::path root_;
};

inline const std::string kOwner = "10001";

// Gives a test its own archive folder on disk and a login as kOwner. Code under test opens the
// database through host_, while the seeding helpers share one separate connection to the same
// file.
class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic_int counter{0};
    // The process id keeps test processes running at once apart, and the counter does the same for
    // tests within one process.
    root_ = fs::temp_directory_path() /
            ("ostrevane-browse-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids get reused, so an earlier run may have left a folder of this name behind; its
    // rows would distort the counts.
    fs::remove_all(root_);
    fs::create_directories(root_);
    host_ = std::make_unique<TempHost>(root_);
    sign_in(kOwner);
    // A failed open stops the test here, before its body runs. This handle ends with SetUp();
    // seeding opens its own in db().
    auto db = archive::open_database(*host_);
    ASSERT_TRUE(db.has_value()) << db.error();
  }
  void TearDown() override {
    // The seeding connection is closed before its file is deleted. The error_code overload does
    // not throw, so a failed cleanup does not fail the test.
    close_seed();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Replaces the whole session under its mutex, since the commands work on this same login_
  // object. For 10001 the uin cookie becomes o10001.
  void sign_in(const std::string& uin) {
    std::lock_guard lock(login_.session_mutex);
    qlogin::LoginSession s;
    s.uin = uin;
    s.g_tk = 12345;
    s.cookies = {{"p_skey", "key"}, {"uin", "o" + uin}};
    s.user_agent = "test";
    login_.session = s;
  }
  void sign_out() { login_.clear_session(); }

  // One seeding connection, kept open: every add would otherwise pay an open and a synced commit.
  common::sqlite::Database& db() {
    // Opened on first use, and again if close_seed() was called in between. Losing data with
    // synchronous off does not matter, because TearDown() deletes the file.
    if (!seed_) {
      auto db = archive::open_database(*host_);
      EXPECT_TRUE(db.has_value());
      seed_.emplace(std::move(*db));
      (void)seed_->exec("PRAGMA synchronous=OFF");
    }
    return *seed_;
  }
  void close_seed() { seed_.reset(); }

  // ASSERT_TRUE returns from this helper alone: a failing statement marks the test as failed, but
  // the calling test carries on.
  void exec(const std::string& sql) {
    auto& d = db();
    auto r = d.exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Tests fill this with designated initializers, which C++ wants in declaration order, so moving
  // a field breaks them. A Text left unset is stored as NULL.
  struct Post {
    std::string cell;
    int64_t published_at = 0;
    std::string category = "self";
    Text content, author_uin, author_name, pictures_json, video_json;
    std::string owner = kOwner;
  };
  int64_t add_post(const Post& p) {
    auto& d = db();
    auto s = d.prepare(
        "INSERT INTO "
        "archive_dynamics(owner_uin,cell_id,published_at,content,author_uin,author_name,"
        "category,pictures_json,video_json,raw_original_json,archived_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'{}',1)");
    EXPECT_TRUE(s.has_value());
    (void)s->bind(1, p.owner);
    (void)s->bind(2, p.cell);
    (void)s->bind(3, p.published_at);
    (void)s->bind(4, p.content);
    (void)s->bind(5, p.author_uin);
    (void)s->bind(6, p.author_name);
    (void)s->bind(7, p.category);
    (void)s->bind(8, p.pictures_json);
    (void)s->bind(9, p.video_json);
    auto r = s->run();
    EXPECT_TRUE(r.has_value()) << r.error();
    // SQLite tracks the last rowid per connection, so it has to be asked of the one that did the
    // insert.
    return d.last_insert_rowid();
  }

  // Type 217 is what the browse commands list as a like, so an event with nothing but a cell is a
  // nameless like on a post of kOwner.
  struct Event {
    std::string cell;
    int64_t type = 217;
    int64_t time = 0;
    Text actor_uin, actor_name, summary, comments_json;
    std::string owner = kOwner;
  };
  void add_event(const Event& e) {
    // Static, so the keys run k0, k1, k2 across the tests of a process, and two events with equal
    // values still get different feed keys.
    static std::atomic_int key{0};
    auto& d = db();
    auto s = d.prepare(
        "INSERT INTO archive_feeds(owner_uin,feed_key,cell_id,event_type,event_time,event_summary,"
        "actor_uin,actor_name,comments_json,raw_json,archived_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'{}',1)");
    EXPECT_TRUE(s.has_value());
    (void)s->bind(1, e.owner);
    (void)s->bind(2, "k" + std::to_string(key++));
    (void)s->bind(3, e.cell);
    (void)s->bind(4, e.type);
    (void)s->bind(5, e.time);
    (void)s->bind(6, e.summary);
    (void)s->bind(7, e.actor_uin);
    (void)s->bind(8, e.actor_name);
    (void)s->bind(9, e.comments_json);
    auto r = s->run();
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  // Reads the first column of the first row. A missing row fails the test; a value that cannot be
  // read as an integer comes back as -1.
  int64_t scalar(const std::string& sql) {
    auto& d = db();
    auto s = d.prepare(sql);
    EXPECT_TRUE(s.has_value()) << s.error();
    auto stepped = s->step();
    EXPECT_TRUE(stepped.has_value() && *stepped);
    return s->column_i64(0).value_or(-1);
  }

  fs::path root_;
  std::optional<common::sqlite::Database> seed_;
  std::unique_ptr<TempHost> host_;
  qlogin::QLoginState login_;
  archive::ArchiveState state_;
  // Declared last and so destroyed first in this class, while the host, login and archive state
  // that the commands use still exist.
  common::Executor executor_;
};

}  // namespace browsetest

#include <future>

#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "common/json.h"

namespace browsetest {

// The commands as the interface reaches them: arguments checked by the dispatcher, answers as text.
class CommandFixture : public ArchiveFixture {
 protected:
  void SetUp() override {
    // Has to come first: it creates host_, which the context below dereferences.
    ArchiveFixture::SetUp();
    // Built on the fixture's own objects, so a later sign_in() or sign_out() reaches the commands
    // without building a new context.
    context_ =
        std::make_unique<app::Context>(app::Context{*host_, state_, login_, recycle_, executor_});
    dispatcher_ = std::make_unique<app::Dispatcher>(*context_);
    archive::register_browse_commands(*dispatcher_);
  }

  // Turns the dispatcher's callback into a blocking call: the callback fulfils a promise and the
  // test waits on its future.
  app::Answer call(const std::string& name, const std::string& args = "{}") {
    auto parsed = common::parse_json(args);
    EXPECT_TRUE(parsed.has_value()) << args;
    // A std::promise cannot be copied, so the callback shares it through a pointer, which also
    // keeps it alive until the answer arrives.
    auto promise = std::make_shared<std::promise<app::Answer>>();
    auto future = promise->get_future();
    bool known = dispatcher_->dispatch(
        name, *parsed, [promise](app::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(known) << name;
    // Returning here avoids a long wait for an answer to a command the dispatcher does not know.
    if (!known) return {};
    // Generous: a 50 MiB download shares the machine with every other test and, in CI, a sanitizer
    // build.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(90)), std::future_status::ready) << name;
    return future.get();
  }
  // The answer's text when it succeeded; the message prefixed with "ERR " otherwise.
  std::string text(const std::string& name, const std::string& args = "{}") {
    app::Answer a = call(name, args);
    return a.ok ? a.text : "ERR " + a.text;
  }

  app::RecycleAuthState recycle_;
  std::unique_ptr<app::Context> context_;
  // Built from context_ and declared after it, so it is destroyed before the context.
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

}  // namespace browsetest
