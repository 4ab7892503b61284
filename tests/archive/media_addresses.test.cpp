#include <gtest/gtest.h>

#include "archive/media.h"

namespace {

using archive::picture_url_candidates;
using archive::picture_urls;
using archive::video_cover_url;
using archive::video_urls;
using Lists = std::vector<std::vector<std::string>>;
using List = std::vector<std::string>;

struct PictureCase {
  const char* name;
  std::optional<std::string> json;
  // One inner list per picture that is kept. An entry with no usable address gives no list at all,
  // so the pictures after it move up one index.
  Lists expected;
};

TEST(PictureCandidates, FollowTheStoredBlock) {
  // Object keys are compared byte by byte, so "10" comes before "2" because '1' sorts below '2'.
  // Repeats are removed within one picture only.
  const PictureCase cases[] = {
      {"absent", std::nullopt, {}},
      {"empty text", "", {}},
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"not JSON", "{picdata", {}},
      {"pic is an object", R"({"picdata":{"pic":{"0":{"photourl":[{"url":"https://x/a"}]}}}})", {}},
      {"object members in byte order of keys, trimmed, rewritten",
       R"({"picdata":{"pic":[{"photourl":{"1":{"url":"//x/b"},"0":{"url":" \u3000//x/a\t"}}}]}})",
       {{"https://x/a", "https://x/b"}}},
      {"keys 0, 2, 10 visit 0, 10, 2",
       R"({"picdata":{"pic":[{"photourl":{"0":{"url":"u0"},"2":{"url":"u2"},"10":{"url":"u10"}}}]}})",
       {{"u0", "u10", "u2"}}},
      {"busi_param without photourl is dropped; the next entry becomes picture 0",
       R"({"picdata":{"pic":[{"busi_param":{"-1":"https://x/c"}},{"photourl":[{"url":"https://x/d"}]}]}})",
       {{"https://x/d"}}},
      {"photourl a text still admits busi_param -1",
       R"({"picdata":{"pic":[{"photourl":"https://x/z","busi_param":{"-1":"//x/c"}}]}})",
       {{"https://x/c"}}},
      {"busi_param -1 comes after every photourl address",
       R"({"picdata":{"pic":[{"busi_param":{"-1":"https://x/c"},"photourl":[{"url":"https://x/a"}]}]}})",
       {{"https://x/a", "https://x/c"}}},
      {"blank, numeric and missing urls without busi_param drop the entry",
       R"({"picdata":{"pic":[{"photourl":[{"url":"  "},{"url":5},{"size":1}],"busi_param":{"-1":" "}}]}})",
       {}},
      {"repeats removed after the rewrite",
       R"({"picdata":{"pic":[{"photourl":[{"url":"//x/a"},{"url":"https://x/a"},{"url":"http://x/a"}]}]}})",
       {{"https://x/a", "http://x/a"}}},
      {"the same address in two pictures stays in both",
       R"({"picdata":{"pic":[{"photourl":[{"url":"https://x/a"}]},{"photourl":[{"url":"https://x/a"}]}]}})",
       {{"https://x/a"}, {"https://x/a"}}},
      {"an element that is not an object is left out",
       R"({"picdata":{"pic":[5,"x",{"photourl":[{"url":"https://x/e"}]}]}})",
       {{"https://x/e"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picture_url_candidates(c.json), c.expected) << c.name;
    List firsts;
    // front() needs a non-empty list, so a row must express a dropped picture by leaving its list
    // out, not by writing an empty one.
    for (const auto& pic : c.expected) firsts.push_back(pic.front());
    EXPECT_EQ(picture_urls(c.json), firsts) << c.name;
    EXPECT_EQ(archive::picture_count(c.json), c.expected.size()) << c.name;
  }
}

struct VideoCase {
  const char* name;
  std::optional<std::string> json;
  List urls;
  // nullopt means that no cover was found, which is a different result from a cover whose text is
  // empty.
  std::optional<std::string> cover;
};

TEST(VideoAddresses, UrlsAndCover) {
  // In the last row "!" sorts below "0", so key order alone would give "y". The expected "z" shows
  // that member 0 is tried before the members are walked in key order.
  const VideoCase cases[] = {
      {"absent", std::nullopt, {}, std::nullopt},
      {"not JSON", "nope", {}, std::nullopt},
      {"videourl then videourls in key order without repeats",
       R"({"videourl":"https://v/1","videourls":{"b":{"url":"https://v/2"},"a":{"url":"https://v/1"}}})",
       {"https://v/1", "https://v/2"},
       std::nullopt},
      {"an empty videourl is kept untrimmed", R"({"videourl":""})", {""}, std::nullopt},
      {"videourl is not trimmed nor rewritten",
       R"({"videourl":" //v/1 "})",
       {" //v/1 "},
       std::nullopt},
      {"videourls array ignored", R"({"videourls":[{"url":"https://v/1"}]})", {}, std::nullopt},
      {"cover array first element, not rewritten",
       R"({"coverurl":[{"url":"//c/0"}]})",
       {},
       "//c/0"},
      {"cover object first usable value in key order",
       R"({"coverurl":{"b":{"url":"c2"},"a":{"size":1}}})",
       {},
       "c2"},
      {"cover array whose first element lacks url",
       R"({"coverurl":[{"size":1},{"url":"c1"}]})",
       {},
       std::nullopt},
      {"empty cover text stays", R"({"coverurl":[{"url":""}]})", {}, ""},
      {"cover object member 0 is the pointer's",
       R"({"coverurl":{"0":{"url":"z"},"!":{"url":"y"}}})",
       {},
       "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_urls(c.json), c.urls) << c.name;
    EXPECT_EQ(video_cover_url(c.json), c.cover) << c.name;
  }
}

}  // namespace
