// The two schemes of the web context: the application's embedded pages (ostrevane://app/) and the
// local files of the asset scope (asset://), the latter for the main window's own pages only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "shell/embedded_lookup.h"
#include "shell/policy.h"
#include "shell/shell_impl.h"
#include "shell/strcat.h"

namespace shell {
namespace fs = std::filesystem;
using Impl = DesktopShell::Impl;

namespace {

// ---- A stream that ends after a fixed number of bytes: WebKit reads a scheme response's stream
// to its end whatever length it was given, so a byte range must be cut by the stream itself.
struct BoundedStream {
  // The parent instance must be the first member, since GObject and the casts below treat both as
  // one address.
  GInputStream parent;
  // An owned reference, released in `bounded_stream_finalize`.
  GInputStream* base;
  // Bytes still to be handed out, counted from where `base` stood when it was wrapped.
  guint64 remaining;
};
struct BoundedStreamClass {
  GInputStreamClass parent_class;
};

// Generates the type function and `bounded_stream_parent_class`, and ties in the class and
// instance initialisers by their names.
G_DEFINE_TYPE(BoundedStream, bounded_stream, G_TYPE_INPUT_STREAM)

gssize bounded_stream_read(GInputStream* stream, void* buffer, gsize count,
                           GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<BoundedStream*>(stream);
  // Zero tells the reader that the stream has ended, even if `base` has more bytes.
  if (self->remaining == 0) return 0;
  // The smaller value is chosen in 64 bits and never exceeds `count`, so narrowing it loses
  // nothing. With 100 bytes remaining and a buffer of 8192, 100 are requested.
  gsize want = static_cast<gsize>(std::min<guint64>(count, self->remaining));
  gssize n = g_input_stream_read(self->base, buffer, want, cancellable, error);
  // A failure (-1) or an early end of `base` (0) leaves the count alone. A short read lowers it
  // only by what really arrived.
  if (n > 0) self->remaining -= static_cast<guint64>(n);
  return n;
}

// Closes the underlying stream but keeps the reference to it until finalization.
gboolean bounded_stream_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<BoundedStream*>(stream);
  return g_input_stream_close(self->base, cancellable, error);
}

void bounded_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<BoundedStream*>(object);
  // Accepts a null `base`, which is what the instance holds until `bounded_stream_new` sets it.
  // The parent's finalizer must run afterwards to release its own part.
  g_clear_object(&self->base);
  G_OBJECT_CLASS(bounded_stream_parent_class)->finalize(object);
}

void bounded_stream_class_init(BoundedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = bounded_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = bounded_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = bounded_stream_close;
}

void bounded_stream_init(BoundedStream* self) {
  self->base = nullptr;
  self->remaining = 0;
}

// `base` must already stand at the first wanted byte, and the caller must not release it after
// this call.
GInputStream* bounded_stream_new(GInputStream* base, guint64 length) {
  auto* self = static_cast<BoundedStream*>(g_object_new(bounded_stream_get_type(), nullptr));
  self->base = base;  // takes the reference
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

}  // namespace

// Needs `web_context` to be set. The handlers receive `this` as a bare pointer with no destroy
// function, so this object must outlive the requests they serve.
void Impl::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Marking a scheme as secure keeps its content from being blocked as mixed content, and enabling
  // CORS lets pages make cross-origin requests to it, subject to the headers from `base_headers`.
  for (const char* scheme : {"ostrevane", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(
      web_context, "ostrevane",
      +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_app(r); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context, "asset",
      +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_asset(r); },
      this, nullptr);
}

// Sends the answer and consumes both `headers` and `body`, whatever the status. Callers must not
// use or release either afterwards, and need a new set of headers for each answer.
void Impl::finish(WebKitURISchemeRequest* request, int status, const char* reason,
                  SoupMessageHeaders* headers, GInputStream* body, gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  // The response holds its own reference to the stream, so this drops only the one the caller
  // handed over.
  g_object_unref(body);
}

// The caller owns the result until it passes it to `finish`. Only the application's own origin is
// named as allowed to read the answer.
SoupMessageHeaders* Impl::base_headers() {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string origin(kAppOrigin);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  return headers;
}

void Impl::serve_app(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Starts as a failure and is replaced only when the address is the application's own and the
  // context is set, so the branch below handles both a refused address and a failed lookup.
  Result<EmbeddedAnswer> found = fail(std::string("unknown origin"));
  if (uri != nullptr && is_app_origin_url(uri) && context != nullptr) {
    found = serve_embedded(context->files, uri);
  }
  SoupMessageHeaders* headers = base_headers();
  if (!found) {
    soup_message_headers_append(headers, "Content-Type", "text/plain;charset=utf-8");
    // Copies the text, so the bytes do not depend on `found` while WebKit reads them.
    GBytes* text = g_bytes_new(found.error().data(), found.error().size());
    gint64 length = static_cast<gint64>(found.error().size());
    finish(request, 500, "Internal Server Error", headers,
           g_memory_input_stream_new_from_bytes(text), length);
    // The memory stream keeps its own reference to the bytes, so ours can go as soon as the answer
    // is handed over.
    g_bytes_unref(text);
    return;
  }
  soup_message_headers_append(headers, "Content-Type", found->content_type.c_str());
  // WebKit may read the body after this function returns. The string moves to the heap and is
  // deleted with the last reference to the bytes, which avoids copying the content.
  auto* body = new std::string(std::move(found->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  gint64 length = static_cast<gint64>(body->size());
  finish(request, 200, "OK", headers, g_memory_input_stream_new_from_bytes(bytes), length);
  g_bytes_unref(bytes);
}

// Answers a request for a local file, whole or one byte range of it. The page is checked first,
// then the path, then the scope, and the disk is touched for the content only after that. Each
// refusal is a plain 403, so the page does not learn whether the scope or the file was the reason.
void Impl::serve_asset(WebKitURISchemeRequest* request) {
  auto forbidden = [&] {
    finish(request, 403, "Forbidden", base_headers(), g_memory_input_stream_new(), 0);
  };
  // Only the application's own pages in the main window may read local files.
  if (!is_main_app_page(webkit_uri_scheme_request_get_web_view(request))) return forbidden();
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Removing more than the view holds is undefined, hence the limit to its size.
  uri.remove_prefix(std::min(uri.size(), std::string_view("asset://").size()));
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return forbidden();
  std::string_view url_path = uri.substr(slash);
  url_path = url_path.substr(0, url_path.find_first_of("?#"));
  auto requested = asset_path_from_url_path(url_path);
  if (!requested) return forbidden();
  // From here on only the path that the scope returned is used, not the requested one.
  auto file = scope.admit(*requested);
  if (!file) return forbidden();

  std::error_code ec;
  uint64_t size = fs::file_size(*file, ec);
  if (ec) return forbidden();
  char head[16] = {};
  std::ifstream sniff(*file, std::ios::binary);
  sniff.read(head, sizeof head);
  // `gcount` limits the view to the bytes really read, so a file of 5 bytes is not judged by the
  // zeros behind them.
  std::string type = content_type_for(file->string(), std::string_view(head, sniff.gcount()));

  GFile* gfile = g_file_new_for_path(file->c_str());
  // A second handle, separate from `sniff`, so it still stands at the start of the file.
  GFileInputStream* stream = g_file_read(gfile, nullptr, nullptr);
  g_object_unref(gfile);
  if (stream == nullptr) return forbidden();

  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header =
      request_headers != nullptr ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  RangeRequest range = parse_range(
      range_header != nullptr ? std::optional<std::string_view>(range_header) : std::nullopt, size);
  SoupMessageHeaders* headers = base_headers();
  // Without this header, scripts on another origin cannot read the range and length headers of the
  // answer.
  soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                              "Content-Range, Content-Length, Accept-Ranges");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    // The file stream is not handed to `finish` on this path, so it must be released here.
    g_object_unref(stream);
    soup_message_headers_append(headers, "Content-Range", cat("bytes */", size).c_str());
    finish(request, 416, "Range Not Satisfiable", headers, g_memory_input_stream_new(), 0);
    return;
  }
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (range.kind == RangeRequest::Kind::Whole) {
    soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
    finish(request, 200, "OK", headers, G_INPUT_STREAM(stream), static_cast<gint64>(size));
    return;
  }
  // The seek has to come before the wrapping, because `BoundedStream` counts from the current
  // position and offers no seeking of its own.
  if (!g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(range.range.first), G_SEEK_SET,
                       nullptr, nullptr)) {
    g_object_unref(stream);
    // `forbidden` builds its own headers, so the set prepared above would otherwise leak.
    soup_message_headers_unref(headers);
    return forbidden();
  }
  uint64_t length = range.range.length();
  // Both ends are inclusive: first 100 and last 199 of a 1000-byte file give `bytes 100-199/1000`,
  // which is 100 bytes.
  soup_message_headers_append(
      headers, "Content-Range",
      cat("bytes ", range.range.first, "-", range.range.last, "/", size).c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
  // The wrapper takes over the file stream and `finish` drops our reference to the wrapper, so the
  // file is released once WebKit lets go of the body.
  finish(request, 206, "Partial Content", headers,
         bounded_stream_new(G_INPUT_STREAM(stream), length), static_cast<gint64>(length));
}

}  // namespace shell
