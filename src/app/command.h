// The command table: each command names its arguments in order, whether it answers at once on the
// delivering thread or runs as a task (short, or long enough to keep off the short pool), and its
// body. Modules add their commands in their own
// register functions; a name nobody added is answered "Command {} not found" by the shell.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace app {

struct Context;

enum class ArgType {
  I64,       // signed 64-bit integer
  I32,       // signed 32-bit integer
  U32,       // unsigned 32-bit integer
  U64,       // unsigned 64-bit integer
  USize,     // unsigned pointer-width count
  Text,      // string
  I64List,   // array of signed 64-bit integers
  TextList,  // array of strings
};

struct ArgSpec {
  std::string key;
  ArgType type;
  bool optional = false;
};

// Arguments after validation: every required key is present and of its type; an optional key that
// was absent or null is absent here.
class Args {
 public:
  explicit Args(common::Json values = common::Json::object()) : values_(std::move(values)) {}
  bool has(const std::string& key) const { return values_.contains(key); }
  int64_t i64(const std::string& key) const { return values_.at(key).get<int64_t>(); }
  int32_t i32(const std::string& key) const { return values_.at(key).get<int32_t>(); }
  uint32_t u32(const std::string& key) const { return values_.at(key).get<uint32_t>(); }
  uint64_t u64(const std::string& key) const { return values_.at(key).get<uint64_t>(); }
  uint64_t usize(const std::string& key) const { return values_.at(key).get<uint64_t>(); }
  std::string text(const std::string& key) const { return values_.at(key).get<std::string>(); }
  std::vector<int64_t> i64_list(const std::string& key) const {
    return values_.at(key).get<std::vector<int64_t>>();
  }
  std::vector<std::string> text_list(const std::string& key) const {
    return values_.at(key).get<std::vector<std::string>>();
  }
  std::optional<int32_t> opt_i32(const std::string& key) const {
    return has(key) ? std::optional(i32(key)) : std::nullopt;
  }
  std::optional<std::string> opt_text(const std::string& key) const {
    return has(key) ? std::optional(text(key)) : std::nullopt;
  }
  std::optional<std::vector<int64_t>> opt_i64_list(const std::string& key) const {
    return has(key) ? std::optional(i64_list(key)) : std::nullopt;
  }

 private:
  common::Json values_;
};

// A command's body: the compact JSON text of its result, or its message.
using Handler = std::function<Result<std::string>(Context&, const Args&)>;
// Takes a command's result (as a Handler returns it) from whichever thread finishes the command.
using Reply = std::function<void(Result<std::string>)>;
// A body that hands its work on (a download queued behind others) and answers through the reply
// when that work ends, so that no worker waits meanwhile. It runs on the short pool.
using DeferredHandler = std::function<void(Context&, const Args&, Reply)>;

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  bool immediate = false;  // answered at once on the delivering thread
  Handler handler;
  // May run or wait for minutes (a whole archive, a batch retry): it runs beside the pool of
  // short commands, so it can never take all of its workers.
  bool long_running = false;
  // Set instead of the handler for a command that answers later through its reply.
  DeferredHandler deferred;
};

// What the page sent as arguments: a JSON object (any JSON value, really) or a raw bytes payload.
struct RawBytes {
  std::string bytes;
};
// Arguments the bridge could not read as JSON: the argument under which reading stopped (empty
// when that is not known) and why.
struct Unreadable {
  std::string key;
  std::string detail;
};
using Payload = std::variant<common::Json, RawBytes, Unreadable>;

// The answer to arguments that cannot be read and cannot be pinned on one argument.
inline constexpr std::string_view kMalformedMessage = "malformed bridge message";

struct Answer {
  bool ok = false;
  // ok: the result as compact JSON text; otherwise the failure message (plain text).
  std::string text;
};
// Called exactly once, from whichever thread finished the command.
using Responder = std::function<void(Answer)>;

// Reads every argument of a command in order; the first failure gives the whole
// "invalid args `{}` for command `{}`: {}" text.
Result<Args> read_args(const CommandSpec& entry, const Payload& payload);

// Commands that run, or wait for a window, for minutes: they must not hold the short pool's
// workers. Any other command is short unless its entry says otherwise. (Downloads answer through a
// reply from workers of their own.)
inline constexpr std::string_view kLongCommands[] = {
    "start_feed_archive",
    "retry_all_archive_skips",
    "check_recycle_password",
};

class Dispatcher {
 public:
  explicit Dispatcher(Context& context);
  // Also marks the entry long-running when its name is one of the long commands.
  void add(CommandSpec entry) {
    if (std::ranges::find(kLongCommands, entry.name) != std::end(kLongCommands)) {
      entry.long_running = true;
    }
    std::string name = entry.name;
    commands_.insert_or_assign(std::move(name), std::move(entry));
  }
  // false (and no answer) for a name outside the table; the shell then answers
  // "Command {} not found".
  bool dispatch(const std::string& name, Payload payload, Responder respond);
  bool handles(const std::string& name) const { return commands_.contains(name); }
  // The registered entry, or null.
  const CommandSpec* find(std::string_view name) const {
    auto found = commands_.find(name);
    return found == commands_.end() ? nullptr : &found->second;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : commands_) out.push_back(name);
    return out;
  }

 private:
  Context& context_;
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// Builds the dispatcher with every command that exists so far.
void register_all_commands(Dispatcher& dispatcher);

// A null result.
inline Result<std::string> null_result() { return std::string("null"); }

}  // namespace app
