#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "app/command.h"
#include "app/context.h"
#include "common/executor.h"
#include "common/text.h"

namespace app {
namespace {

using common::Json;

// Outside input quoted in a message is cut to this many characters, so a hostile ten-megabyte
// argument cannot come back as a ten-megabyte answer.
using common::text::kQuotedChars;

std::string quote(std::string_view text) {
  std::string cut = common::text::abridge(text, kQuotedChars);
  if (cut.size() == text.size()) return common::json_string(text);
  // The ellipsis stays outside the quotes: the quoted part is exactly what was sent.
  return common::json_string(cut.substr(0, cut.size() - std::string_view("…").size())) + "…";
}

// How the offending value reads in a type-mismatch detail.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "binary data";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string_view integer_name(ArgType type) {
  switch (type) {
    case ArgType::I64:
    case ArgType::I64List:
      return "i64";
    case ArgType::I32:
      return "i32";
    case ArgType::U32:
      return "u32";
    case ArgType::U64:
      return "u64";
    case ArgType::USize:
      return "usize";
    default:
      return "integer";
  }
}

// An integer type's range, as the signed and unsigned extremes a JSON integer is checked against.
struct Range {
  int64_t min;
  uint64_t max;
};

Range range_of(ArgType type) {
  switch (type) {
    case ArgType::I32:
      return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case ArgType::U32:
      return {0, std::numeric_limits<uint32_t>::max()};
    case ArgType::U64:
      return {0, std::numeric_limits<uint64_t>::max()};
    case ArgType::USize:
      return {0, std::numeric_limits<size_t>::max()};
    default:
      return {std::numeric_limits<int64_t>::min(),
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
  }
}

std::string out_of_range(const std::string& number, std::string_view type) {
  return "invalid value: integer `" + number + "`, expected " + std::string(type);
}

// Empty when the value is a JSON integer inside the type's range; otherwise the detail.
std::optional<std::string> integer_error(const Json& value, ArgType type) {
  std::string_view name = integer_name(type);
  Range range = range_of(type);
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n > range.max) return out_of_range(std::to_string(n), name);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    int64_t n = value.get<int64_t>();
    bool in_range = n >= range.min && (n < 0 || static_cast<uint64_t>(n) <= range.max);
    if (!in_range) return out_of_range(std::to_string(n), name);
    return std::nullopt;
  }
  return invalid_type(value, name);
}

// Empty when the present, non-null value has the argument's type; otherwise the detail.
std::optional<std::string> type_error(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::Text:
      if (value.is_string()) return std::nullopt;
      return invalid_type(value, "a string");
    case ArgType::I64List:
    case ArgType::TextList: {
      if (!value.is_array()) return invalid_type(value, "a sequence");
      for (const Json& element : value) {
        auto error = type == ArgType::TextList ? type_error(element, ArgType::Text)
                                               : integer_error(element, ArgType::I64);
        if (error) return error;
      }
      return std::nullopt;
    }
    default:
      return integer_error(value, type);
  }
}

std::string invalid_args(const CommandSpec& entry, const ArgSpec& arg, std::string_view detail) {
  return "invalid args `" + arg.key + "` for command `" + entry.name + "`: " + std::string(detail);
}

Answer encode(Result<std::string> result) {
  if (result) return Answer{true, std::move(*result)};
  return Answer{false, std::move(result.error())};
}

// Reads the arguments and runs the body; whatever escapes the body becomes a failure, so the
// caller always has exactly one answer to give.
Answer run_command(Context& context, const CommandSpec& entry, const Payload& payload) {
  try {
    Result<Args> args = read_args(entry, payload);
    if (!args) return Answer{false, std::move(args.error())};
    return encode(entry.handler(context, *args));
  } catch (const std::exception& e) {
    return Answer{false, "command " + entry.name +
                             " failed unexpectedly: " + common::text::quotable(e.what())};
  } catch (...) {
    return Answer{false, "command " + entry.name + " failed unexpectedly"};
  }
}

// A deferred body answers through its reply once its work ends; only a failure before it handed the
// work on (its arguments, or a throw) is answered here. The first answer is the one given.
void run_deferred(Context& context, const CommandSpec& entry, const Payload& payload,
                  const std::shared_ptr<Responder>& respond) {
  auto answered = std::make_shared<std::atomic_bool>(false);
  auto answer = [respond, answered](Answer a) {
    if (!answered->exchange(true)) (*respond)(std::move(a));
  };
  CommandSpec started = entry;
  started.handler = [&entry, answer](Context& c, const Args& args) -> Result<std::string> {
    entry.deferred(c, args, [answer](Result<std::string> r) { answer(encode(std::move(r))); });
    return std::string();
  };
  Answer outcome = run_command(context, started, payload);
  if (!outcome.ok) answer(std::move(outcome));
}

}  // namespace

Result<Args> read_args(const CommandSpec& entry, const Payload& payload) {
  if (std::holds_alternative<RawBytes>(payload)) {
    if (entry.args.empty()) return Args();
    const ArgSpec& first = entry.args.front();
    return fail(invalid_args(entry, first,
                             "command " + entry.name + " expected a value for key " + first.key +
                                 " but the IPC call used a bytes payload"));
  }
  if (const auto* unreadable = std::get_if<Unreadable>(&payload)) {
    // A command without arguments ignores them, readable or not.
    if (entry.args.empty()) return Args();
    for (const ArgSpec& arg : entry.args) {
      if (arg.key == unreadable->key) return fail(invalid_args(entry, arg, unreadable->detail));
    }
    return fail(std::string(kMalformedMessage));
  }
  const Json& object = std::get<Json>(payload);
  Json values = Json::object();
  for (const ArgSpec& arg : entry.args) {
    const Json* value = nullptr;
    if (object.is_object()) {
      auto found = object.find(arg.key);
      if (found != object.end()) value = &*found;
    }
    if (value == nullptr) {
      if (arg.optional) continue;
      return fail(
          invalid_args(entry, arg, "command " + entry.name + " missing required key " + arg.key));
    }
    if (value->is_null() && arg.optional) continue;
    if (auto error = type_error(*value, arg.type)) return fail(invalid_args(entry, arg, *error));
    values[arg.key] = *value;
  }
  return Args(std::move(values));
}

Dispatcher::Dispatcher(Context& context) : context_(context) {}

bool Dispatcher::dispatch(const std::string& name, Payload payload, Responder respond) {
  auto found = commands_.find(name);
  if (found == commands_.end()) return false;
  const CommandSpec& entry = found->second;

  if (entry.immediate) {
    respond(run_command(context_, entry, payload));
    return true;
  }

  // Shared so that the answer can still be given when the task cannot even be started.
  auto responder = std::make_shared<Responder>(std::move(respond));
  try {
    auto task = [&context = context_, entry, payload = std::move(payload), responder]() {
      if (entry.deferred) return run_deferred(context, entry, payload, responder);
      (*responder)(run_command(context, entry, payload));
    };
    if (entry.long_running) {
      context_.executor.spawn_long(std::move(task));
    } else {
      context_.executor.spawn(std::move(task));
    }
  } catch (const std::exception& e) {
    (*responder)(Answer{false, "command " + name + " could not start: " + e.what()});
  }
  return true;
}

}  // namespace app
