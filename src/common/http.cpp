/*
 * Runs one blocking libcurl transfer per call and turns its outcome into a response head or a
 * classified failure. Both Client methods end in perform(), which checks the method and headers,
 * sets up a fresh curl handle and lets curl's callbacks feed a Transfer on the stack. The Transfer
 * parses header lines, hands over the head once, then passes on or collects body bytes, and
 * records why it stopped the transfer. After curl returns, perform() reads those records to choose
 * the failure kind. Client state is only read during a call; the test routing is the one mutable
 * setting shared between clients, and a mutex guards it.
 */
#include "common/http.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace common::http {
namespace {

// Folds only the ASCII letters, so the result doesn't depend on the locale: "Content-Type" matches
// "content-type", while bytes outside A-Z must be identical.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return true;
  }
  return false;
}

// The result is a view into the caller's text, so it must not outlive it. Text made of blanks
// alone becomes empty.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Applied to the method and to header names, which go onto the wire as they are. Controls, space,
// separators and non-ASCII bytes are refused, as is an empty string: "X-Id" passes, "X Id" and
// "X:Id" do not.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '(':
      case ')':
      case '<':
      case '>':
      case '@':
      case ',':
      case ';':
      case ':':
      case '\\':
      case '"':
      case '/':
      case '[':
      case ']':
      case '?':
      case '=':
      case '{':
      case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

// A value carrying CR, LF or NUL would smuggle extra header lines onto the wire.
bool is_safe_value(std::string_view s) {
  // A NUL would also cut the line short, because append() hands curl a C string. Other bytes pass
  // unchanged, UTF-8 included.
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

void global_init() {
  // Requests may start on several threads at once; call_once makes the later ones wait until
  // curl's global set-up is finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  // On failure curl returns null and leaves the old list intact, so the Slist still owns it and
  // frees it.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  // Appending to a non-empty list returns the same first node. Without the release, reset() would
  // free the list that has just grown.
  list.release();
  list.reset(grown);
  return true;
}

// Only the codes that name a new place for the request; 304, for one, is an answer in itself.
// Callers also look for a Location header, since a redirect without one can't be followed.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one transfer, shared by the curl callbacks and perform(). It borrows its pointers, and
// perform() keeps their targets alive until curl has returned.
struct Transfer {
  CURL* curl = nullptr;
  const StreamHandlers* handlers = nullptr;
  std::string* body = nullptr;  // set when the whole body is kept
  std::optional<uint64_t> cap;
  bool follows_redirects = false;

  // Describes the latest response seen so far; each new status line clears its headers and status.
  ResponseHead head;
  // Complete means that the blank line after a non-interim head has arrived; delivered means that
  // the derived fields were filled in and on_head, if set, was asked.
  bool head_complete = false;
  bool head_delivered = false;
  uint64_t received = 0;
  // These two flags record why a callback stopped the transfer. Curl itself reports a callback's
  // short count in the same way for both.
  bool too_large = false;
  bool aborted = false;

  void finish_head() {
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    // The length is kept only if the whole trimmed value is a number that fits 64 bits: "120"
    // gives 120, while "12x", "-5" or an overflowing value leaves it unset.
    head.content_length.reset();
    if (auto length = header_value(head.headers, "Content-Length")) {
      std::string_view text = trim_blanks(*length);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
        head.content_length = n;
      }
    }
    head.content_type = header_value(head.headers, "Content-Type").value_or("");
  }

  // Can be called from the header callback, the body callback and perform(); the first call does
  // the work and later ones just repeat the verdict. on_head therefore runs at most once per
  // transfer.
  bool deliver_head() {
    if (head_delivered) return !aborted;
    head_delivered = true;
    finish_head();
    if (handlers && handlers->on_head && !handlers->on_head(head)) aborted = true;
    return !aborted;
  }

  // False when the caller refused the head, which ends the transfer before any body byte.
  bool on_header_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line such as "HTTP/1.1 404 Not Found" yields the three characters after the first
    // space, 404. If they don't parse, the status stays 0.
    if (line.starts_with("HTTP/")) {
      // Each response (interim, redirect, final) starts afresh.
      head.headers.clear();
      head_complete = false;
      head.status = 0;
      size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        int status = 0;
        auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
        if (ec == std::errc() && end == code.data() + code.size()) head.status = status;
      }
    } else if (line.empty()) {
      // A 1xx head is interim and another one follows it, so it isn't complete. An unparsed status
      // of 0 does count as complete.
      head_complete = head.status >= 200 || head.status < 100;
      // The head goes to the caller as soon as it is whole, not with the first body byte, so a
      // caller that needs the head alone never waits for the body.
      const bool followed =
          follows_redirects && is_redirect(head.status) && has_header(head.headers, "Location");
      if (head_complete && !followed) return deliver_head();
    } else if (line.front() == ' ' || line.front() == '\t') {
      // Obsolete line folding continues the previous value.
      if (!head.headers.empty()) {
        // Folded pieces are joined by a single space: "a" continued by "   b" becomes "a b".
        std::string& value = head.headers.back().value;
        if (!value.empty()) value += ' ';
        value += trim_blanks(line);
      }
    } else {
      size_t colon = line.find(':');
      // A line without a colon is skipped; returning true keeps the transfer going.
      if (colon == std::string_view::npos) return true;
      head.headers.push_back(
          {std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
    }
    return true;
  }

  // Returning anything but the given size makes curl stop. The cap is tested before the chunk is
  // stored: with a cap of 10 and 8 bytes held, a chunk of 5 raises received to 13 and is dropped,
  // so the body keeps 8. Exactly 10 bytes would pass.
  size_t on_body(const char* data, size_t size) {
    if (!deliver_head()) return 0;
    received += size;
    if (cap && received > *cap) {
      too_large = true;
      return 0;
    }
    std::string_view chunk(data, size);
    if (body) body->append(chunk);
    if (handlers && handlers->on_chunk && !handlers->on_chunk(chunk, received)) {
      aborted = true;
      return 0;
    }
    return size;
  }
};

// Curl's data has no terminating NUL, so its length travels in the view. A return of 0 never
// equals the size of a real header line and so ends the transfer.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
  if (!static_cast<Transfer*>(user)->on_header_line(std::string_view(data, size * count))) return 0;
  return size * count;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->on_body(data, size * count);
}

// Failed name look-up, TCP connection, TLS handshake and certificate checks all count as
// connection failures, because no request has reached the server by then.
bool is_connect_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// For refusals made before curl runs; the head stays unset and the byte count 0.
std::unexpected<Failure> failure(Failure::Kind kind, std::string message) {
  Failure f;
  f.kind = kind;
  f.message = std::move(message);
  return std::unexpected<Failure>(std::move(f));
}

std::mutex test_network_mutex;
std::optional<TestNetwork> installed_test_network;  // guarded by test_network_mutex

// Returns a copy, so the lock isn't held while a transfer runs.
std::optional<TestNetwork> current_test_network() {
  std::lock_guard lock(test_network_mutex);
  return installed_test_network;
}

// Client::send passes a body to fill and no handlers; send_streaming does the reverse. The handle
// is created here and freed on return, so no connection or cookie carries over from one call to
// the next.
std::expected<ResponseHead, Failure> perform(const ClientOptions& options, const Request& request,
                                             const StreamHandlers* handlers, std::string* body) {
  global_init();
  if (!is_token(request.method)) {
    return failure(Failure::Kind::Send, "invalid request method");
  }
  Headers headers = request.headers;
  for (const Header& d : options.default_headers) {
    // Looks in the caller's headers, not the merged list, so two defaults with the same name are
    // both sent. The caller's own come first.
    if (!has_header(request.headers, d.name)) headers.push_back(d);
  }
  for (const Header& h : headers) {
    if (!is_token(h.name) || !is_safe_value(h.value)) {
      return failure(Failure::Kind::Send, "invalid header " + h.name);
    }
  }

  CurlHandle handle(curl_easy_init());
  if (!handle) return failure(Failure::Kind::Send, "cannot create a curl handle");
  CURL* curl = handle.get();
  // Read once per transfer: a routing change made later affects only transfers that start after
  // it.
  const std::optional<TestNetwork> test_network = current_test_network();

  Slist list;
  bool ok = true;
  for (const Header& h : headers) {
    // "Name:" would tell curl to drop the header; "Name;" sends it with an empty value.
    ok = ok && append(list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // curl adds these on its own; the request carries only what the caller and the defaults give.
  for (const char* own :
       {"Accept", "Expect", "Content-Type", "Accept-Encoding", "Proxy-Connection"}) {
    // A name with a bare colon makes curl leave out its own header. Those present in the merged
    // list are skipped here, or they would be removed as well.
    if (!has_header(headers, own)) ok = ok && append(list, std::string(own) + ":");
  }
  if (!ok) return failure(Failure::Kind::Send, "out of memory");

  // Zeroed so that an empty first byte later shows that curl wrote no description.
  char error[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.curl = curl;
  transfer.handlers = handlers;
  transfer.body = body;
  transfer.cap = request.max_body_bytes;
  transfer.follows_redirects = options.max_redirects > 0;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for its time-outs, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Curl keeps the pointer without copying the list, so it has to live until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  // The caller's headers (cookies among them) are for the origin, never for a proxy.
  curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  // Decodes whatever content coding the caller asked for; nothing is asked for by default.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Without this, a proxy's "200" reply to CONNECT would reach on_header_line and be delivered as
  // the head of the real response.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_ms));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout_ms));
  if (options.max_redirects > 0) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  if (test_network && !test_network->proxy.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, test_network->proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  }
  if (test_network && !test_network->ca_file.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, test_network->ca_file.c_str());

  // NOBODY also tells curl to expect no body; changing just the method word to HEAD would leave it
  // waiting for one.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || request.body) {
    static const char empty[] = "";
    const std::string* b = request.body ? &*request.body : nullptr;
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The explicit size lets a body contain NUL bytes; otherwise curl would measure it as a C
    // string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b ? b->size() : 0));
    // Curl doesn't copy the data; the caller's request outlives this blocking call. The pointer
    // must not be null even without a body, as curl would then ask a read callback for data.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, b ? b->data() : empty);
    if (request.method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    // The head has normally been delivered by now and this just reads the verdict. If it hasn't,
    // the call fills in the derived fields and asks on_head before success is reported.
    if (!transfer.deliver_head()) {
      Failure f;
      f.kind = Failure::Kind::Aborted;
      f.message = "the response was refused by the caller";
      f.head = transfer.head;
      return std::unexpected<Failure>(std::move(f));
    }
    return std::move(transfer.head);
  }

  Failure f;
  f.bytes_received = transfer.received;
  // Curl's own text is more specific than the generic one for the code, so it is preferred when
  // present.
  f.message = error[0] ? error : curl_easy_strerror(rc);
  // A redirect about to be followed is not the answer; failing after it is still a send failure.
  const bool answer_head =
      transfer.head_complete && !(options.max_redirects > 0 && is_redirect(transfer.head.status) &&
                                  has_header(transfer.head.headers, "Location"));
  long connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // The order matters. Our own stops come first because curl reports them only as callback errors,
  // and time-outs precede connection failures, so a connection attempt that runs out of time is a
  // Timeout.
  if (transfer.too_large) {
    f.kind = Failure::Kind::TooLarge;
    // too_large is set only when there is a cap, so the optional holds a value here.
    f.message = "response body larger than " + std::to_string(*request.max_body_bytes) + " bytes";
  } else if (transfer.aborted) {
    f.kind = Failure::Kind::Aborted;
    f.message = "the response was refused by the caller";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    f.kind = Failure::Kind::Timeout;
  } else if (is_connect_failure(rc) || (connect_code != 0 && connect_code != 200)) {
    f.kind = Failure::Kind::Connect;
  } else if (answer_head) {
    f.kind = Failure::Kind::Body;
  } else {
    // Exceeding the redirect limit ends up here too, because the last redirect's head is not an
    // answer.
    f.kind = Failure::Kind::Send;
  }
  // Independent of the kind: a time-out after a 200 head and 300 body bytes is a Timeout that
  // carries both the head and the count.
  if (answer_head) {
    if (!transfer.head_delivered) transfer.finish_head();
    f.head = std::move(transfer.head);
  }
  return std::unexpected<Failure>(std::move(f));
}

}  // namespace

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Needed for headers that may be repeated, such as Set-Cookie, where header_value would show just
// the first. The result is empty if there is none.
std::vector<std::string> header_values(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    if (iequals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// The views point to string literals, so they stay valid for the life of the process. Unlisted
// codes, 306 among them, give nullopt.
std::optional<std::string_view> reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

// A status that never parsed reads "0 <unknown status code>".
std::string status_text(int status) {
  return std::to_string(status) + " " +
         std::string(reason_phrase(status).value_or("<unknown status code>"));
}

void set_test_network(std::optional<TestNetwork> network) {
  std::lock_guard lock(test_network_mutex);
  installed_test_network = std::move(network);
}

std::optional<TestNetwork> test_network_from_environment() {
  auto read = [](const char* name) {
    // The value is copied at once because a later change to the environment may invalidate the
    // pointer. Unset and empty variables read the same.
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  TestNetwork network{read("OSTREVANE_TEST_PROXY"), read("OSTREVANE_TEST_CA")};
  // One variable is enough: with only the proxy set, ca_file stays empty and perform() leaves
  // curl's default authorities in place.
  if (network.proxy.empty() && network.ca_file.empty()) return std::nullopt;
  return network;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

std::expected<Response, Failure> Client::send(const Request& request) const {
  std::string body;
  auto head = perform(options_, request, nullptr, &body);
  // Body bytes gathered before the failure are dropped; only their count survives, in
  // bytes_received.
  if (!head) return std::unexpected<Failure>(std::move(head.error()));
  Response response;
  // Moves the head into the base part of the response and leaves its body member for the next
  // line.
  static_cast<ResponseHead&>(response) = std::move(*head);
  response.body = std::move(body);
  return response;
}

std::expected<ResponseHead, Failure> Client::send_streaming(const Request& request,
                                                            const StreamHandlers& handlers) const {
  // Chunks already handed to on_chunk can't be taken back, so a caller must be ready for a failure
  // after part of the body.
  return perform(options_, request, &handlers, nullptr);
}

}  // namespace common::http
