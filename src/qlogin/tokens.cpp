#include "common/clock.h"
#include "common/text.h"
#include "qlogin/login.h"

namespace qlogin {

std::atomic<uint64_t> USER_AGENT_SEQUENCE{0};

namespace {

using u128 = unsigned __int128;

// Both tokens are the same times-33 hash over code points; only the start value differs.
int64_t hash33(std::string_view text, uint32_t start) {
  uint32_t h = start;
  for (char32_t c : common::text::decode_utf8(text)) h = h + (h << 5) + static_cast<uint32_t>(c);
  return static_cast<int64_t>(h & 0x7FFFFFFFu);
}

// One generator shared by both alphabets: reseeded from the clock and the counter on every call,
// so draws within one millisecond repeat each other.
template <class Draw>
std::string generate(size_t n, Draw draw) {
  u128 state = (unix_millis() ^ static_cast<u128>(USER_AGENT_SEQUENCE.load())) * u128{0x9E3779B9};
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    state = state * u128{0x5851F42D4C957F2DULL} + u128{0x14057B7EF767814FULL};
    out.push_back(draw(state));
  }
  return out;
}

}  // namespace

u128 unix_millis() {
  int64_t ms = common::clock().now_ms();
  return ms < 0 ? 0 : static_cast<u128>(ms);
}

std::string select_mobile_user_agent(const std::optional<std::string>& previous) {
  uint64_t s = USER_AGENT_SEQUENCE.fetch_add(1);
  auto m = static_cast<uint64_t>(unix_millis());
  size_t i = ((s * 0x9E3779B1ULL) ^ m) % MOBILE_USER_AGENTS.size();
  if (previous && *previous == MOBILE_USER_AGENTS[i]) i = (i + 1) % MOBILE_USER_AGENTS.size();
  return std::string(MOBILE_USER_AGENTS[i]);
}

std::string account_user_agent(std::string_view uin) {
  uint32_t h = 0;
  for (unsigned char b : uin) h = h * 31u + b;
  return std::string(MOBILE_USER_AGENTS[h % MOBILE_USER_AGENTS.size()]);
}

int64_t bkn(std::string_view p_skey) { return hash33(p_skey, 5381); }

int64_t qrsig_token(std::string_view qrsig) { return hash33(qrsig, 0); }

std::string random_hex(size_t n) {
  return generate(
      n, [](u128 state) { return "0123456789abcdef"[static_cast<size_t>((state >> 32) & 15)]; });
}

std::string random_alphanum(size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return generate(n, [](u128 state) {
    auto v = static_cast<uint64_t>(state >> 32);
    return kAlphabet[v % kAlphabet.size()];
  });
}

}  // namespace qlogin
