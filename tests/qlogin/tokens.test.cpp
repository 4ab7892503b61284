/*
 * Pins the exact numbers and strings of the login's hashes, user agent choice and random text
 * generators. The rotating choice and the generators depend on the clock and on the shared
 * USER_AGENT_SEQUENCE, so their tests use a fixture that controls both. The choice advances the
 * counter; the generators only read it.
 */
#include <gtest/gtest.h>

#include "common/clock.h"
#include "qlogin/login.h"

namespace qlogin {
namespace {

constexpr int64_t kMillis = 1'765'432'101'234;

class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    common::set_clock(&clock_);
    saved_ = USER_AGENT_SEQUENCE.load();
  }
  void TearDown() override {
    // clock_ is a member and dies with the fixture, so the global pointer to it must be withdrawn
    // here.
    common::set_clock(nullptr);
    USER_AGENT_SEQUENCE.store(saved_);
  }
  common::VirtualClock clock_{kMillis};
  uint64_t saved_ = 0;
};

// Each step is h * 33 + code point, from 5381 for bkn and from 0 for qrsig_token. For "abc" the
// latter goes 97, 3299, 108966.
TEST(Tokens, HashesOverCodePoints) {
  struct Case {
    std::string text;
    int64_t bkn, qrsig;
  } cases[] = {
      {"", 5381, 0},
      {"abc", 193485963, 108966},
      // One code point U+00E9 (two UTF-8 bytes) adds 233 once.
      {"\xC3\xA9", 5381 * 33 + 233, 233},
      {"a\xE4\xB8\xAD", ((5381LL * 33 + 97) * 33 + 0x4E2D) & 0x7FFFFFFF, 97 * 33 + 0x4E2D},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bkn(c.text), c.bkn) << c.text;
    EXPECT_EQ(qrsig_token(c.text), c.qrsig) << c.text;
  }
  // Long inputs wrap at 32 bits and keep only 31.
  EXPECT_LT(bkn(std::string(1000, 'z')), int64_t{1} << 31);
}

// The raw text is hashed: "12300" and "o0012300" name one account but pick entries 0 and 5.
TEST(Tokens, AccountUserAgentByNumberText) {
  struct Case {
    const char* uin;
    size_t index;
  } cases[] = {{"", 0}, {"12345", 3}, {"12300", 0}, {"o0012300", 5}};
  for (const auto& c : cases)
    EXPECT_EQ(account_user_agent(c.uin), MOBILE_USER_AGENTS[c.index]) << c.uin;
}

// A pick equal to the previous agent moves one entry on: counter 0 picks entry 0, or 1 if entry 0
// was used last. A different or unknown previous agent changes nothing.
TEST_F(FixedClock, RotatingUserAgentFollowsCounterAndClock) {
  struct Case {
    uint64_t s;
    std::optional<std::string> previous;
    size_t index;
  } cases[] = {
      {0, std::nullopt, 0},
      {1, std::nullopt, 3},
      {2, std::nullopt, 0},
      {0, std::string(MOBILE_USER_AGENTS[0]), 1},
      {2, std::string(MOBILE_USER_AGENTS[0]), 1},
      {1, std::string(MOBILE_USER_AGENTS[0]), 3},
      {0, std::string("not in the table"), 0},
  };
  for (const auto& c : cases) {
    USER_AGENT_SEQUENCE.store(c.s);
    EXPECT_EQ(select_mobile_user_agent(c.previous), MOBILE_USER_AGENTS[c.index]) << c.s;
    EXPECT_EQ(USER_AGENT_SEQUENCE.load(), c.s + 1);
  }
}

TEST_F(FixedClock, GeneratorsAreSeededByClockAndCounter) {
  USER_AGENT_SEQUENCE.store(0);
  EXPECT_EQ(random_hex(8), "34d7134d");
  EXPECT_EQ(random_alphanum(10), "ngDXf1adiR");
  USER_AGENT_SEQUENCE.store(1);
  EXPECT_EQ(random_hex(8), "f99ad051");
  EXPECT_EQ(random_alphanum(10), "nVx0JohLNd");
  EXPECT_EQ(random_hex(0), "");
  // Reseeded on every call: within one millisecond the shorter draw is a prefix of the longer.
  std::string a = random_hex(32), b = random_hex(42);
  EXPECT_EQ(b.substr(0, 32), a);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(USER_AGENT_SEQUENCE.load(), 1u) << "generators only read the counter";
}

TEST_F(FixedClock, BeforeTheEpochTheClockReadsZero) {
  // With the clock clamped to zero, only the counter's product is left: 0x9E3779B1 is 2654435761,
  // which leaves 1 modulo 6.
  clock_.set_ms(-5000);
  EXPECT_EQ(static_cast<uint64_t>(unix_millis()), 0u);
  USER_AGENT_SEQUENCE.store(1);
  // i = (1 * 0x9E3779B1) mod 6 alone.
  EXPECT_EQ(select_mobile_user_agent(std::nullopt), MOBILE_USER_AGENTS[0x9E3779B1ULL % 6]);
}

}  // namespace
}  // namespace qlogin
