// QQ Zone's photo service answers in several shapes: plain JSON, a JSON object handed to a script
// callback ("shine0({...})"), or a small HTML page whose script passes the object to
// "frameElement.callback(". These read any of them into one JSON value and decide whether the
// service reported success.
#pragma once
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace qzone {

// Nesting deeper than this counts as not JSON: writing and freeing such a value recurses per level.
inline constexpr int kQzoneJsonMaxDepth = 128;

// The answer of a read request as one JSON value; an empty (or blank) answer is {"code":0}.
// Fails with "解析 QQ 空间响应失败：响应片段：{}" and the first 180 characters of the answer.
Result<common::Json> parse_qzone_json(std::string_view text);

// The answer of a write request: a blank answer is {"code":0} without parsing.
Result<common::Json> parse_qzone_action_response(std::string_view text);

// The value unchanged when its `code` is 0; "QQ 空间响应缺少 code 字段" or
// "QQ 空间接口返回错误 {code}：{message}" otherwise (the message cut at 200 characters).
Result<common::Json> ensure_qzone_success(common::Json value);

}  // namespace qzone
