/*
 * Checks how a command name and its payload become exactly one answer. The fixture builds a
 * dispatcher over a fake host and real state objects; immediate commands are tested by a callback
 * that must have run when dispatch returns, task and deferred ones through a Recorder that waits
 * across threads. The ReadArgs tests skip the dispatcher and call read_args directly on constant
 * specs, comparing whole error texts because those texts are what the caller receives. The last
 * test compares everything register_all_commands adds with a handwritten table, so a change to a
 * command's name, arguments or flags must be made in both places.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/command.h"
#include "app/context.h"
#include "app/host.h"
#include "app/registry.h"
#include "archive/state.h"
#include "common/executor.h"
#include "qlogin/session.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Stands in for the real host. Window, script and cookie calls succeed with empty results and
// touch nothing; request_exit is the one call that leaves a trace, so tests can tell whether and
// with which code a quit was asked for.
class FakeHost : public Host {
 public:
  std::vector<int> exit_requests;
  // Set to false to play a host that cannot take the quit request. The code is recorded either
  // way.
  bool exit_accepted = true;

  Result<std::filesystem::path> data_dir() override { return std::filesystem::path("/tmp"); }
  Result<std::filesystem::path> cache_dir() override { return std::filesystem::path("/tmp"); }
  bool request_exit(int code) override {
    exit_requests.push_back(code);
    return exit_accepted;
  }
  bool window_exists(const std::string&) override { return false; }
  Result<void> create_window(const WindowOptions&) override { return {}; }
  Result<void> focus_window(const std::string&) override { return {}; }
  Result<void> close_window(const std::string&) override { return {}; }
  Result<std::string> window_title(const std::string&) override { return std::string(); }
  Result<std::string> window_url(const std::string&) override { return std::string(); }
  Result<void> navigate(const std::string&, const std::string&) override { return {}; }
  Result<void> eval_script(const std::string&, const std::string&) override { return {}; }
  Result<std::vector<Cookie>> cookies_for_url(const std::string&, const std::string&) override {
    return std::vector<Cookie>{};
  }
  Result<std::vector<Cookie>> all_cookies(const std::string&) override {
    return std::vector<Cookie>{};
  }
  Result<void> set_cookie(const std::string&, const Cookie&) override { return {}; }
  Result<void> delete_cookie(const std::string&, const Cookie&) override { return {}; }
};

// Every answer given, with the thread that gave it.
struct Recorder {
  // Guards answers, which a worker thread may append to while the test thread reads.
  std::mutex mutex;
  std::vector<std::pair<Answer, std::thread::id>> answers;
  // Fulfilled by the first answer. It is what wrong timing would show up on: if no answer comes,
  // wait gives up after ten seconds instead of hanging.
  std::promise<void> first;

  // The returned callback keeps a pointer to this Recorder, so the Recorder must stay at the same
  // address and outlive any answer still to come.
  Responder responder() {
    return [this](Answer a) {
      std::lock_guard lock(mutex);
      answers.emplace_back(std::move(a), std::this_thread::get_id());
      // A promise can be set once; a second set_value would throw inside the answering thread.
      // Guarding on size 1 lets a duplicate answer be stored quietly, so that wait reports it as a
      // wrong count.
      if (answers.size() == 1) first.set_value();
    };
  }
  // Waits for the first answer, then a little longer so that a second one would show.
  Answer wait() {
    // get_future may be called once per promise, so wait works once per Recorder; each dispatch
    // under test needs a fresh one.
    EXPECT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers.size(), 1u);
    // After a timeout there is no front element to read. The default Answer lets the test go on
    // and fail by its expectations rather than crash.
    return answers.empty() ? Answer{} : answers.front().first;
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  // Declaration order matters here: context is built from the five members before it and
  // dispatcher from context, so each must already exist. Destruction runs the other way,
  // dispatcher first and host last.
  FakeHost host;
  archive::ArchiveState archive_state;
  qlogin::QLoginState login;
  RecycleAuthState recycle;
  common::Executor executor;
  Context context{host, archive_state, login, recycle, executor};
  Dispatcher dispatcher{context};

  void SetUp() override {
    register_core_commands(dispatcher);
    archive::register_task_commands(dispatcher);  // with the immediate archiving commands
  }

  // Answers an immediate command, which must come back before dispatch returns.
  Answer now(const std::string& name, common::Json args = common::Json::object()) {
    std::optional<Answer> answer;
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [&](Answer a) {
      // Catches a second answer, which would otherwise silently replace the first.
      EXPECT_FALSE(answer.has_value());
      answer = std::move(a);
    }));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(Answer{});
  }
};

// Covers wrong case, a leading or trailing space, one letter too few or too many, a trailing
// newline and the empty name. Lookup must neither trim nor fold case.
TEST_F(DispatchTest, NamesMatchExactly) {
  for (std::string name : {"Exit_app", "exit_app ", " exit_app", "get_archive_progres",
                           "get_archive_progresss", "cancel_feed_archive\n", "", "EXIT_APP"}) {
    bool answered = false;
    // For an unknown name, false is the whole result: the callback stays uncalled, so the caller
    // of dispatch has to produce the reply itself.
    EXPECT_FALSE(dispatcher.dispatch(name, common::Json::object(), [&](Answer) {
      answered = true;
    })) << name;
    EXPECT_FALSE(answered) << name;
  }
  EXPECT_TRUE(host.exit_requests.empty());
}

TEST_F(DispatchTest, ExitAppAsksTheHostToQuitThenAnswersNull) {
  // The surplus key shows that a command without arguments does not reject a payload that has
  // some.
  Answer a = now("exit_app", common::Json::object({{"ignored", 1}}));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(host.exit_requests, std::vector<int>{0});
}

TEST_F(DispatchTest, ExitAppEndsTheProcessWhenTheRequestCannotBePosted) {
  host.exit_accepted = false;
  // The death test runs the call in a child process, so exit_accepted must be set beforehand to be
  // seen there. Ending the child leaves this process alive, and whatever the child's host recorded
  // is not visible here.
  EXPECT_EXIT(now("exit_app"), ::testing::ExitedWithCode(0), "");
}

TEST_F(DispatchTest, CancelSetsBothCancelFlagsOnly) {
  Answer a = now("cancel_feed_archive");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  EXPECT_TRUE(archive_state.cancel_requested);
  EXPECT_TRUE(archive_state.batch_cancel_requested);
  // Cancelling raises requests and leaves the running marker alone; a cancel that also set this
  // flag would make an idle state look busy.
  EXPECT_FALSE(archive_state.batch_retry_running);
}

TEST_F(DispatchTest, ProgressIsAnsweredAsJsonOrAsTheBrokenLockMessage) {
  Answer fresh = now("get_archive_progress");
  EXPECT_TRUE(fresh.ok);
  // The comparison is on raw text, so key order, spacing and the explicit nulls are all part of
  // what is checked, not just the values.
  EXPECT_EQ(fresh.text, R"({"status":"idle","pages":0,"fetched":0,"saved":0,"skipped":0,)"
                        R"("message":"尚未开始归档","retryAt":null,"batchRetry":null})");

  // An update that throws halfway marks the progress state as broken for later readers. The
  // exception must not leave set_progress, as nothing here catches it and the test would fail on
  // the spot; the damage shows in the next read instead.
  archive::set_progress(
      archive_state, [](archive::ArchiveProgress&) { throw std::runtime_error("update failed"); });
  Answer broken = now("get_archive_progress");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.text, "归档状态锁已损坏");
}

// Argument lists as the real command table declares them.
const CommandSpec kRetrySkip{"retry_archive_skip", {{"id", ArgType::I64}}};
// The order of the list is the order in which read_args checks, and so decides which of several
// bad arguments gets reported.
const CommandSpec kListFeeds{
    "list_archived_feeds",
    {{"limit", ArgType::U32}, {"offset", ArgType::U32}, {"category", ArgType::Text}}};
// The third value, true, makes year optional: it may be missing or null, while the other two must
// be present.
const CommandSpec kListMedia{
    "list_archived_media",
    {{"limit", ArgType::U32}, {"offset", ArgType::U32}, {"year", ArgType::I32, true}}};
const CommandSpec kExport{"export_archived_html",
                          {{"category", ArgType::Text}, {"ids", ArgType::I64List, true}}};
const CommandSpec kLoadImage{"load_archived_image",
                             {{"id", ArgType::I64}, {"pictureIndex", ArgType::USize}}};
const CommandSpec kStart{"start_feed_archive", {{"intervalMs", ArgType::U64}}};
const CommandSpec kRecoverPhotos{"recover_recycle_photos",
                                 {{"pwd2sig", ArgType::Text},
                                  {"sourceAlbumId", ArgType::Text},
                                  {"targetAlbumId", ArgType::Text},
                                  {"photoIds", ArgType::TextList}}};
const CommandSpec kNoArgs{"list_interactors", {}};

// Order comes from the spec, not from the JSON text. With category 5, offset true and limit 1,
// limit passes, offset fails and is reported, and the equally wrong category is never mentioned. A
// missing limit likewise wins over a bad category.
TEST(ReadArgs, RejectsTheFirstBadArgumentInTableOrder) {
  struct Case {
    const CommandSpec& entry;
    // The numeric cases sit one step past a limit: 4294967296 is 2^32, one above the u32 maximum,
    // and 2147483648 is 2^31, one above i32. A number of the right kind but out of range reads
    // "invalid value"; another kind, even 5.0 for an integer, reads "invalid type".
    const char* json;
    const char* error;
  } cases[] = {
      {kRetrySkip, "{}",
       "invalid args `id` for command `retry_archive_skip`: "
       "command retry_archive_skip missing required key id"},
      {kRetrySkip, R"({"id":"5"})",
       "invalid args `id` for command `retry_archive_skip`: "
       R"(invalid type: string "5", expected i64)"},
      {kRetrySkip, R"({"id":null})",
       "invalid args `id` for command `retry_archive_skip`: invalid type: null, expected i64"},
      {kRetrySkip, R"({"id":5.0})",
       "invalid args `id` for command `retry_archive_skip`: "
       "invalid type: floating point `5.0`, expected i64"},
      {kRetrySkip, R"({"id":9223372036854775808})",
       "invalid args `id` for command `retry_archive_skip`: "
       "invalid value: integer `9223372036854775808`, expected i64"},
      {kRetrySkip, R"({"ID":5})",
       "invalid args `id` for command `retry_archive_skip`: "
       "command retry_archive_skip missing required key id"},
      {kListFeeds, R"({"limit":-1,"offset":0,"category":"all"})",
       "invalid args `limit` for command `list_archived_feeds`: "
       "invalid value: integer `-1`, expected u32"},
      {kListFeeds, R"({"limit":4294967296,"offset":0,"category":"all"})",
       "invalid args `limit` for command `list_archived_feeds`: "
       "invalid value: integer `4294967296`, expected u32"},
      {kListFeeds, R"({"offset":0,"category":5})",
       "invalid args `limit` for command `list_archived_feeds`: "
       "command list_archived_feeds missing required key limit"},
      {kListFeeds, R"({"category":5,"offset":true,"limit":1})",
       "invalid args `offset` for command `list_archived_feeds`: "
       "invalid type: boolean `true`, expected u32"},
      {kListFeeds, R"({"limit":1,"offset":2,"category":["all"]})",
       "invalid args `category` for command `list_archived_feeds`: "
       "invalid type: sequence, expected a string"},
      {kListMedia, R"({"limit":1,"offset":2,"year":2147483648})",
       "invalid args `year` for command `list_archived_media`: "
       "invalid value: integer `2147483648`, expected i32"},
      {kListMedia, R"({"limit":1,"offset":2,"year":"2024"})",
       "invalid args `year` for command `list_archived_media`: "
       R"(invalid type: string "2024", expected i32)"},
      {kExport, R"({"category":"all","ids":[1,"2"]})",
       "invalid args `ids` for command `export_archived_html`: "
       R"(invalid type: string "2", expected i64)"},
      {kExport, R"({"category":"all","ids":{"0":1}})",
       "invalid args `ids` for command `export_archived_html`: "
       "invalid type: map, expected a sequence"},
      {kExport, R"({"category":null})",
       "invalid args `category` for command `export_archived_html`: "
       "invalid type: null, expected a string"},
      {kLoadImage, R"({"id":1,"pictureIndex":-1})",
       "invalid args `pictureIndex` for command `load_archived_image`: "
       "invalid value: integer `-1`, expected usize"},
      {kStart, R"({"intervalMs":1.5})",
       "invalid args `intervalMs` for command `start_feed_archive`: "
       "invalid type: floating point `1.5`, expected u64"},
      {kRecoverPhotos,
       R"({"pwd2sig":"s","sourceAlbumId":"a","targetAlbumId":"b","photoIds":["p",1]})",
       "invalid args `photoIds` for command `recover_recycle_photos`: "
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto args = read_args(c.entry, common::Json::parse(c.json));
    // Stops the test before error() is asked of a result that holds arguments.
    ASSERT_FALSE(args.has_value()) << c.entry.name << " " << c.json;
    EXPECT_EQ(args.error(), c.error) << c.json;
  }
}

TEST(ReadArgs, AcceptsValuesOfTheirTypeAndIgnoresExtraKeys) {
  auto skip = read_args(kRetrySkip, common::Json::parse(R"({"id":5,"unknownKey":"x"})"));
  ASSERT_TRUE(skip.has_value());
  EXPECT_EQ(skip->i64("id"), 5);
  // Keys the spec does not name are dropped, not carried along, so a handler cannot come to depend
  // on an undeclared argument.
  EXPECT_FALSE(skip->has("unknownKey"));

  // Takes both ends of the u32 range, 0 and 4294967295, as the counterpart to the rejected -1 and
  // 4294967296.
  auto feeds = read_args(
      kListFeeds, common::Json::parse(R"({"limit":0,"offset":4294967295,"category":"all"})"));
  ASSERT_TRUE(feeds.has_value());
  EXPECT_EQ(feeds->u32("limit"), 0u);
  EXPECT_EQ(feeds->u32("offset"), 4294967295u);
  EXPECT_EQ(feeds->text("category"), "all");

  // This is 2^64 - 1, the largest u64. Passing it through a signed integer or a double on the way
  // would lose the value.
  auto start = read_args(kStart, common::Json::parse(R"({"intervalMs":18446744073709551615})"));
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->u64("intervalMs"), 18446744073709551615ull);

  auto image =
      read_args(kLoadImage, common::Json::parse(R"({"id":-9223372036854775808,"pictureIndex":3})"));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->i64("id"), INT64_MIN);
  EXPECT_EQ(image->usize("pictureIndex"), 3u);

  // An empty list is a valid list; it is up to the handler to decide what no photos means.
  auto photos =
      read_args(kRecoverPhotos,
                common::Json::parse(
                    R"({"pwd2sig":"s","sourceAlbumId":"a","targetAlbumId":"b","photoIds":[]})"));
  ASSERT_TRUE(photos.has_value());
  EXPECT_TRUE(photos->text_list("photoIds").empty());
}

TEST(ReadArgs, AbsentOrNullOptionalIsAbsent) {
  // A missing key and an explicit null must give the same result, so handlers need to test for one
  // kind of absence only.
  for (const char* json : {R"({"limit":1,"offset":0})", R"({"limit":1,"offset":0,"year":null})"}) {
    auto media = read_args(kListMedia, common::Json::parse(json));
    ASSERT_TRUE(media.has_value()) << json;
    EXPECT_EQ(media->opt_i32("year"), std::nullopt) << json;
  }
  // Only type and range are checked here, so a negative year passes; any rule about sensible years
  // belongs to the handler.
  auto media = read_args(kListMedia, common::Json::parse(R"({"limit":1,"offset":0,"year":-2024})"));
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->opt_i32("year"), -2024);

  for (const char* json : {R"({"category":"all"})", R"({"category":"all","ids":null})"}) {
    auto exported = read_args(kExport, common::Json::parse(json));
    ASSERT_TRUE(exported.has_value()) << json;
    EXPECT_EQ(exported->opt_i64_list("ids"), std::nullopt) << json;
  }
  // Elements keep their order and sign.
  auto exported = read_args(kExport, common::Json::parse(R"({"category":"all","ids":[3,-1]})"));
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported->opt_i64_list("ids"), (std::vector<int64_t>{3, -1}));
}

// Error texts must stay short however large or deep the input is. A quoted string is cut after 200
// characters and marked with an ellipsis, and a list or nested value is named only by its kind.
TEST(ReadArgs, HostileArgumentsAreAnsweredBriefly) {
  const std::string ten_mib(10 << 20, '7');
  const std::string two_hundred(200, '7');
  std::string chinese;
  // Tells characters from bytes. This character takes 3 bytes in UTF-8, so the expected 200
  // characters are 600 bytes; a cut at 200 bytes would keep 66 whole characters and split the
  // 67th, giving invalid text.
  for (int i = 0; i < 300; ++i) chinese += "归";
  std::string chinese_200;
  for (int i = 0; i < 200; ++i) chinese_200 += "归";
  common::Json long_list = common::Json::array();
  for (int i = 0; i < 100000; ++i) long_list.push_back(i);
  // A hundred thousand good numbers followed by one bad string: the list must be checked to its
  // end, and the error quotes just the offending element.
  common::Json bad_tail = long_list;
  bad_tail.push_back(ten_mib);
  common::Json nested = 1;
  // Wraps the value in a further array each time, giving 100 levels. The expected error says
  // "sequence" without printing the contents.
  for (int i = 0; i < 100; ++i) nested = common::Json::array({nested});

  const std::string id = "invalid args `id` for command `retry_archive_skip`: ";
  const std::string ids = "invalid args `ids` for command `export_archived_html`: ";
  struct Case {
    const CommandSpec& entry;
    // Either parsed JSON or an Unreadable, which carries the key where parsing failed and the
    // reason. If the command declares that key, the reason is reported under it, even when an
    // earlier argument such as limit is absent; otherwise the answer is the general "malformed
    // bridge message".
    Payload payload;
    // Integers beyond 64 bits reach the check as doubles. So 18446744073709551616, which is 2^64,
    // is reported as floating point 1.8446744073709552e+19, while 2^63 for an i64 still counts as
    // an integer out of range.
    std::string error;
  } cases[] = {
      {kRetrySkip, common::Json{{"id", ten_mib}},
       id + "invalid type: string \"" + two_hundred + "\"…, expected i64"},
      {kRetrySkip, common::Json{{"id", two_hundred}},
       id + "invalid type: string \"" + two_hundred + "\", expected i64"},
      {kListFeeds, common::Json{{"limit", chinese}},
       "invalid args `limit` for command `list_archived_feeds`: invalid type: string \"" +
           chinese_200 + "\"…, expected u32"},
      {kRetrySkip, common::Json{{"id", long_list}}, id + "invalid type: sequence, expected i64"},
      {kExport, common::Json{{"category", "all"}, {"ids", bad_tail}},
       ids + "invalid type: string \"" + two_hundred + "\"…, expected i64"},
      {kRetrySkip, common::Json{{"id", nested}}, id + "invalid type: sequence, expected i64"},
      {kRetrySkip, common::Json::parse(R"({"id":-9223372036854775809})"),
       id + "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      {kStart, common::Json::parse(R"({"intervalMs":18446744073709551616})"),
       "invalid args `intervalMs` for command `start_feed_archive`: "
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {kListFeeds, Unreadable{"category", "lone surrogate in hex escape"},
       "invalid args `category` for command `list_archived_feeds`: lone surrogate in hex escape"},
      {kRetrySkip, Unreadable{"id", "recursion limit exceeded"}, id + "recursion limit exceeded"},
      {kRetrySkip, Unreadable{"unknownKey", "recursion limit exceeded"},
       "malformed bridge message"},
      {kRetrySkip, Unreadable{"", "invalid JSON"}, "malformed bridge message"},
  };
  for (const auto& c : cases) {
    auto args = read_args(c.entry, c.payload);
    ASSERT_FALSE(args.has_value()) << c.error.substr(0, 80);
    EXPECT_EQ(args.error(), c.error);
  }
  // A command without arguments ignores them, readable or not.
  EXPECT_TRUE(read_args(kNoArgs, Unreadable{"x", "lone surrogate in hex escape"}).has_value());
  // The list of strings that is fine to read is read whole.
  common::Json texts = common::Json::array();
  for (int i = 0; i < 100000; ++i) texts.push_back(std::to_string(i));
  // The shortening applies to error texts, not to accepted values: the 10 MiB string passes as an
  // argument and all 100000 list entries survive.
  auto photos = read_args(kRecoverPhotos, common::Json{{"pwd2sig", ten_mib},
                                                       {"sourceAlbumId", "a"},
                                                       {"targetAlbumId", "b"},
                                                       {"photoIds", texts}});
  ASSERT_TRUE(photos.has_value());
  EXPECT_EQ(photos->text_list("photoIds").size(), 100000u);
}

// Raw bytes have no keys, so the first declared argument is the one that fails. A command that
// declares none has nothing to look up and accepts them.
TEST(ReadArgs, BytesPayloadFailsTheFirstArgument) {
  auto args = read_args(kListMedia, RawBytes{"\x01\x02"});
  ASSERT_FALSE(args.has_value());
  EXPECT_EQ(args.error(),
            "invalid args `limit` for command `list_archived_media`: command list_archived_media "
            "expected a value for key limit but the IPC call used a bytes payload");
  EXPECT_TRUE(read_args(kNoArgs, RawBytes{"x"}).has_value());
}

TEST_F(DispatchTest, TaskCommandsRunOffTheDeliveringThreadAndAnswerOnce) {
  // Counts handler runs across both dispatches below, which shows that the one with a bad argument
  // never reaches the handler.
  std::atomic<int> runs = 0;
  std::thread::id ran_on;
  CommandSpec task = kRetrySkip;
  // Captures locals by reference, which holds because wait returns only after the answer, and the
  // handler writes ran_on before that answer is given.
  task.handler = [&](Context&, const Args& args) -> Result<std::string> {
    ++runs;
    ran_on = std::this_thread::get_id();
    return std::to_string(args.i64("id") * 2);
  };
  // SetUp has already registered the archive commands; the entry added last is the one that must
  // run.
  dispatcher.add(task);

  Recorder ok;
  EXPECT_TRUE(dispatcher.dispatch("retry_archive_skip", common::Json::parse(R"({"id":21})"),
                                  ok.responder()));
  Answer answer = ok.wait();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "42");
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // The worker that ran the handler also gives the answer; it is not passed back to the thread
  // that called dispatch.
  EXPECT_EQ(ok.answers.front().second, ran_on);

  Recorder bad;
  // Still returns true, because the result says only that the name is known. The bad argument
  // comes back through the responder.
  EXPECT_TRUE(dispatcher.dispatch("retry_archive_skip", common::Json::parse(R"({"id":"21"})"),
                                  bad.responder()));
  answer = bad.wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text,
            "invalid args `id` for command `retry_archive_skip`: "
            R"(invalid type: string "21", expected i64)");
  // Still 1 after two dispatches.
  EXPECT_EQ(runs, 1);
}

TEST_F(DispatchTest, TaskFailuresAreAnsweredUnchangedAndExceptionsStillAnswer) {
  CommandSpec failing{"get_archived_feed", {{"id", ArgType::I64}}};
  failing.handler = [](Context&, const Args&) -> Result<std::string> {
    return fail("归档内容不存在");
  };
  dispatcher.add(failing);
  CommandSpec throwing{"get_archive_overview", {}};
  throwing.handler = [](Context&, const Args&) -> Result<std::string> {
    throw std::runtime_error("boom");
  };
  dispatcher.add(throwing);

  Recorder failed;
  dispatcher.dispatch("get_archived_feed", common::Json::parse(R"({"id":1})"), failed.responder());
  Answer answer = failed.wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "归档内容不存在");

  Recorder thrown;
  // The bytes payload is ignored as the command takes no arguments, so the handler does run and
  // the answer comes from its exception.
  dispatcher.dispatch("get_archive_overview", RawBytes{"payload"}, thrown.responder());
  answer = thrown.wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("boom"), std::string::npos) << answer.text;
}

// Short and long commands must draw on separate workers. If they shared them, the blocked short
// commands would hold every thread and the start command would wait until the release, which comes
// after its answer is checked.
TEST_F(DispatchTest, LongCommandsDoNotWaitForBusyShortWorkers) {
  common::Executor small(2, 2);
  Context small_context{host, archive_state, login, recycle, small};
  Dispatcher d{small_context};
  archive::register_task_commands(d);
  std::promise<void> release;
  // A shared_future can be copied and waited on by many handlers at once, so one set_value frees
  // them all.
  std::shared_future<void> released = release.get_future().share();
  CommandSpec busy = kRetrySkip;
  busy.handler = [released](Context&, const Args&) -> Result<std::string> {
    released.wait();
    return null_result();
  };
  d.add(busy);
  CommandSpec start = kStart;
  start.handler = [](Context&, const Args&) -> Result<std::string> { return std::string("1"); };
  d.add(start);
  // Neither spec sets long_running, yet the stored entries differ, so the flag comes from
  // registration and not from the spec handed to add. The rest of the test rests on this
  // difference.
  ASSERT_TRUE(d.find("start_feed_archive")->long_running);
  ASSERT_FALSE(d.find("retry_archive_skip")->long_running);

  // Each Recorder is held by pointer because its mutex cannot be moved and its callback keeps its
  // address; growing the vector moves just the pointers.
  std::vector<std::unique_ptr<Recorder>> held;
  // Far more commands than there are workers, so some are still queued when the long one arrives.
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<Recorder>());
    d.dispatch("retry_archive_skip", common::Json{{"id", i}}, held.back()->responder());
  }
  Recorder started;
  d.dispatch("start_feed_archive", common::Json{{"intervalMs", 1}}, started.responder());
  EXPECT_EQ(started.wait().text, "1");
  // Immediate commands answer however busy the pools are.
  std::optional<Answer> progress;
  d.dispatch("get_archive_progress", common::Json::object(), [&](Answer a) { progress = a; });
  ASSERT_TRUE(progress.has_value());
  EXPECT_TRUE(progress->ok);
  // Two workers held by the short commands and one started for the long one: 2 + 1 = 3. Queued
  // commands must not add threads.
  EXPECT_EQ(small.threads(), 3u);

  // Must come before the waits below, since the held handlers finish only after it. Each wait then
  // also sleeps 50 ms, so the 20 of them take about a second.
  release.set_value();
  for (auto& r : held) EXPECT_EQ(r->wait().text, "null");
}

// A deferred command answers through its reply from whichever thread ends its work, exactly once:
// a bad argument or a throw before the work was handed on is answered in its place, and whatever
// comes after the first answer is dropped.
TEST_F(DispatchTest, DeferredCommandsAnswerOnceFromTheirWork) {
  std::vector<std::thread> workers;
  CommandSpec probe{.name = "deferred_probe", .args = {{"id", ArgType::I64}}};
  // The id picks the path: 1 hands the reply to another thread and uses it twice, 2 throws before
  // replying, and anything else replies and then throws.
  probe.deferred = [&workers](Context&, const Args& a, Reply reply) {
    const int64_t id = a.i64("id");
    if (id == 1) {
      // The reply is copied into the thread because the deferred call returns while the work may
      // still be running.
      workers.emplace_back([reply] {
        reply(std::string("\"done\""));
        reply(std::string("\"again\""));
      });
    } else if (id == 2) {
      throw std::runtime_error("boom");
    } else {
      reply(fail("first"));
      throw std::runtime_error("after the answer");
    }
  };
  dispatcher.add(probe);

  Recorder handed_on;
  dispatcher.dispatch("deferred_probe", common::Json{{"id", 1}}, handed_on.responder());
  Answer answer = handed_on.wait();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "\"done\"");
  ASSERT_EQ(workers.size(), 1u);
  // Read the id before joining: a joined thread no longer has one, and the comparison would fail.
  EXPECT_EQ(handed_on.answers.front().second, workers.front().get_id());
  // Destroying a std::thread that is still joinable ends the process.
  for (auto& w : workers) w.join();

  // For id 3 the text must be "first", as the later throw may not replace or add to it. The empty
  // object fails on the missing id before the deferred function is entered.
  const struct {
    common::Json args;
    std::string text;  // part of the failure
  } failures[] = {
      {common::Json{{"id", 2}}, "boom"},
      {common::Json{{"id", 3}}, "first"},
      {common::Json::object(), "invalid args `id` for command `deferred_probe`"},
  };
  for (const auto& f : failures) {
    Recorder recorder;
    dispatcher.dispatch("deferred_probe", f.args, recorder.responder());
    answer = recorder.wait();
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find(f.text), std::string::npos) << answer.text;
  }
}

// The whole command table: every name the program answers, with its arguments in reading order
// and whether it is answered at once. Modules register only what they have built, so a name may be
// missing; what is registered must match its row exactly.
struct TableRow {
  const char* name;
  std::vector<ArgSpec> args;
  // Most rows leave both flags out and so describe an ordinary task command, run on a short
  // worker.
  bool immediate = false;
  bool long_running = false;
};

const std::vector<TableRow>& command_table() {
  using T = ArgType;
  static const std::vector<TableRow> table{
      {"exit_app", {}, true},
      {"delete_all_app_data", {}},
      {"clear_archived_feeds", {}},
      {"delete_archived_feeds", {{"ids", T::I64List}}},
      {"get_interaction_ranking", {{"limit", T::U32}}},
      {"list_interactors", {}},
      {"get_archive_overview", {}},
      {"load_archived_video", {{"id", T::I64}}},
      {"load_archived_image", {{"id", T::I64}, {"pictureIndex", T::USize}}},
      {"export_archived_html", {{"category", T::Text}, {"ids", T::I64List, true}}},
      {"count_archived_feeds", {{"category", T::Text}}},
      {"get_archived_feed", {{"id", T::I64}}},
      {"list_archived_media", {{"limit", T::U32}, {"offset", T::U32}, {"year", T::I32, true}}},
      {"list_archived_feeds", {{"limit", T::U32}, {"offset", T::U32}, {"category", T::Text}}},
      {"retry_archive_skip", {{"id", T::I64}}},
      {"retry_all_archive_skips", {{"intervalMs", T::U64}}, false, true},
      {"clear_resolved_archive_skips", {}},
      {"list_archive_skips", {}},
      {"cancel_feed_archive", {}, true},
      {"get_archive_progress", {}, true},
      {"start_feed_archive", {{"intervalMs", T::U64}}, false, true},
      {"recover_recycle_photos",
       {{"pwd2sig", T::Text},
        {"sourceAlbumId", T::Text},
        {"targetAlbumId", T::Text},
        {"photoIds", T::TextList}}},
      {"recover_recycle_album", {{"pwd2sig", T::Text}, {"albumId", T::Text}}},
      {"create_qzone_album", {{"name", T::Text}}},
      {"list_qzone_albums", {}},
      {"load_recycle_photo_preview", {{"imageUrl", T::Text}}},
      {"list_recycle_photos", {{"pwd2sig", T::Text}, {"albumId", T::Text, true}}},
      {"list_recycle_albums", {{"pwd2sig", T::Text}}},
      {"close_recycle_password_window", {}},
      {"check_recycle_password", {}, false, true},
      {"open_recycle_password_window", {}},
      {"fetch_more_feeds", {{"attachInfo", T::Text}}},
      {"fetch_first_feeds", {}},
      {"sync_cookies_to_webview", {}},
      {"check_web_login", {}},
      {"open_web_login", {}},
      {"logout_qzone", {}},
      {"get_login_status", {}},
      {"poll_qr_login", {}},
      {"start_qr_login", {}},
  };
  return table;
}

// Turns an argument list into one string, so that a single comparison covers keys, types, optional
// marks and order, and a mismatch prints readably. The list_archived_media row gives "limit:N
// offset:N year:M? ", where N and M are the numeric values of the types.
std::string describe_args(const std::vector<ArgSpec>& args) {
  std::string out;
  for (const ArgSpec& a : args) {
    out += a.key + ":" + std::to_string(static_cast<int>(a.type)) + (a.optional ? "?" : "") + " ";
  }
  return out;
}

TEST_F(DispatchTest, RegisteredCommandsMatchTheTable) {
  // A fresh dispatcher, because the fixture's own already holds commands from SetUp and would blur
  // what register_all_commands adds.
  Dispatcher full{context};
  register_all_commands(full);
  // First direction: a registered name that has no row fails, so a new command needs a row here
  // too.
  for (const std::string& name : full.names()) {
    auto row =
        std::ranges::find_if(command_table(), [&](const TableRow& r) { return name == r.name; });
    EXPECT_NE(row, command_table().end()) << name << " is not a command of the table";
  }
  // Second direction: compares each row with its entry, passing over rows that have none.
  for (const TableRow& row : command_table()) {
    const CommandSpec* entry = full.find(row.name);
    if (entry == nullptr) continue;
    EXPECT_EQ(entry->immediate, row.immediate) << row.name;
    EXPECT_EQ(entry->long_running, row.long_running) << row.name;
    EXPECT_EQ(describe_args(entry->args), describe_args(row.args)) << row.name;
    // An entry with neither function could be found by name but would have nothing to run.
    EXPECT_TRUE(entry->handler || entry->deferred) << row.name;
  }
  // The loop above skips missing names, so a command that lost its registration would go
  // unnoticed. The names listed here and below must be present.
  for (const char* built :
       {"exit_app", "cancel_feed_archive", "get_archive_progress", "list_recycle_albums",
        "list_recycle_photos", "list_qzone_albums", "create_qzone_album", "recover_recycle_album",
        "recover_recycle_photos", "load_recycle_photo_preview"}) {
    EXPECT_TRUE(full.handles(built)) << built;
  }
  for (const char* download : {"load_archived_image", "load_archived_video"}) {
    EXPECT_TRUE(full.handles(download)) << download;
  }
}

}  // namespace
}  // namespace app
