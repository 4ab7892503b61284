// The page services that need the shell itself (windows, dialogs, the opener, versions); the ones
// that need no window are in services.cpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <fstream>

#include "common/text.h"
#include "shell/policy.h"
#include "shell/services.h"
#include "shell/shell_impl.h"
#include "shell/strcat.h"

namespace shell {
namespace fs = std::filesystem;
using common::Json;
using Impl = DesktopShell::Impl;

namespace {

// Reads an optional number as whole pixels. A missing key or a value that is not a number gives no
// value instead of throwing, and fractions round to the nearest integer, so 799.6 becomes 800.
std::optional<int> int_arg(const Json& args, const char* key) {
  if (!args.contains(key) || !args.at(key).is_number()) return std::nullopt;
  return static_cast<int>(std::lround(args.at(key).get<double>()));
}

}  // namespace

void Impl::run_service(const std::string& name, const Json& args, const Reply& reply) {
  // Captures `reply` by reference, so it serves only the branches that finish before this function
  // returns. Work that answers later gets `reply` passed on instead.
  auto answer = [&](Result<std::string> result) {
    if (result) {
      reply->answer(true, *result);
    } else {
      reply->answer(false, result.error());
    }
  };
  // The file and network services run away from the main thread. Each closure owns a copy of
  // `args`, since the reference belongs to the caller and may be gone when the work runs.
  if (name == "http.fetch") {
    run_off_main(reply, [args] { return http_fetch(args); });
  } else if (name == "fs.writeText") {
    run_off_main(reply, [this, args] { return write_text_file(scope, args); });
  } else if (name == "fs.writeBinary") {
    run_off_main(reply, [this, args] { return write_binary_file(scope, args); });
  } else if (name == "dialog.save") {
    // Not wrapped in `answer`: the dialog returns at once and replies from its own handler when
    // the user has decided.
    save_dialog(args, reply);
  } else if (name == "opener.open") {
    answer(open_url(args));
  } else if (name == "app.version") {
    answer(common::json_string(context != nullptr ? context->version : OSTREVANE_VERSION));
  } else if (name == "os.name") {
    answer(common::json_string("linux"));
  } else if (name == "window.list") {
    Json labels = Json::array();
    for (const auto& w : windows) labels.push_back(w.label);
    answer(common::write_json(labels));
  } else if (name == "window.create") {
    answer(create_window_service(args));
  } else if (name == "window.focus") {
    // The type is checked before `get`, which would throw on a label that is not a string.
    if (!args.is_object() || !args.contains("label") || !args.at("label").is_string()) {
      answer(fail(std::string("window.focus: argument `label` must be a string")));
      return;
    }
    auto focused = present(args.at("label").get<std::string>());
    // Services without a result answer with the JSON text `null`, as `create_window_service` and
    // `open_url` do too.
    answer(focused ? Result<std::string>("null") : fail("window.focus: " + focused.error()));
  } else if (name == "window.close") {
    // Pages may not close windows; the disclaimer's "decline" leaves the window open.
    reply->answer(false, "window.close: not allowed");
  } else {
    reply->answer(false, cat("Service ", common::text::abridge(name, 200), " not found"));
  }
}

// Checks what the page asked for, copies it into window options and creates the window before
// returning. Optional fields of the wrong type are ignored, while a wrong `label` or `url` fails
// the whole call.
Result<std::string> Impl::create_window_service(const Json& args) {
  if (!args.is_object() || !args.contains("label") || !args.at("label").is_string() ||
      !args.contains("url") || !args.at("url").is_string()) {
    return fail(std::string("window.create: arguments `label` and `url` must be strings"));
  }
  app::WindowOptions options;
  options.label = args.at("label").get<std::string>();
  options.url = args.at("url").get<std::string>();
  auto parts = parse_url(options.url);
  // Besides malformed URLs this refuses the application's own scheme, so a page cannot open a
  // further window on the origin that gets the bridge.
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    return fail("window.create: url not allowed: " + common::text::abridge(options.url, 200));
  }
  // Labels kept for the shell are refused with the wording of a duplicate, whether or not such a
  // window exists; `automation-1` is one example.
  if (options.label == kMainLabel || options.label.starts_with("automation-")) {
    return fail(cat("a window with label `", options.label, "` already exists"));
  }
  if (args.contains("title") && args.at("title").is_string()) {
    options.title = args.at("title").get<std::string>();
  }
  // The size falls back to 800 by 600, each side on its own. The minimum sizes have no fallback
  // and stay unset when absent.
  options.width = int_arg(args, "width").value_or(800);
  options.height = int_arg(args, "height").value_or(600);
  options.min_width = int_arg(args, "minWidth");
  options.min_height = int_arg(args, "minHeight");
  if (args.contains("center") && args.at("center").is_boolean())
    options.center = args.at("center").get<bool>();
  if (args.contains("resizable") && args.at("resizable").is_boolean()) {
    options.resizable = args.at("resizable").get<bool>();
  }
  auto created = create_window_now(options, false);
  if (!created) return fail("window.create: " + created.error());
  return std::string("null");
}

Result<std::string> Impl::open_url(const Json& args) {
  if (!args.is_object() || !args.contains("url") || !args.at("url").is_string()) {
    return fail(std::string("opener.open: argument `url` must be a string"));
  }
  std::string url = args.at("url").get<std::string>();
  // The scope check comes before the test branch below, so a test run refuses the same URLs as a
  // real one.
  if (!opener_allowed(url)) return fail("opener.open: url not allowed: " + url);
  if (auto log = test_setting("OSTREVANE_TEST_OPENER_LOG")) {
    // Under this setting the URL is appended to the log, one per line, and no program is launched.
    std::ofstream(*log, std::ios::app) << url << "\n";
    return std::string("null");
  }
  // GLib requires the error pointer to be null before the call and fills it only on failure.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return fail("opener.open: " + take_error(error));
  }
  return std::string("null");
}

// Asks for a target file and replies with its path as a JSON string, or with `null` when the user
// cancels. The reply usually comes after this function has returned, from the dialog's response
// handler.
void Impl::save_dialog(const Json& args, const Reply& reply) {
  // Shared by the preset path and the dialog. It holds `reply` by value because the dialog
  // outlives this call. Cancelling counts as success with `null`, not as an error.
  auto chosen = [this, reply](std::optional<std::string> path) {
    if (!path || path->empty()) {
      reply->answer(true, "null");
      return;
    }
    // The path must join the scope before the page hears of it, because the page's next step may
    // be a write that is given this same scope.
    scope.add_saved_path(*path);
    reply->answer(true, common::json_string(*path));
  };
  if (auto preset = test_setting("OSTREVANE_TEST_SAVE_PATH")) {
    chosen(*preset);
    return;
  }
  std::string title = args.is_object() && args.contains("title") && args.at("title").is_string()
                          ? args.at("title").get<std::string>()
                          : "";
  // Without a main window the dialog simply has no parent.
  ShellWindow* main = main_window();
  // This returns a reference that belongs to us; the response handler releases it.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), main != nullptr ? GTK_WINDOW(main->window) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (args.is_object() && args.contains("defaultPath") && args.at("defaultPath").is_string()) {
    fs::path preset = args.at("defaultPath").get<std::string>();
    // Only an absolute path sets the folder, and its last part becomes the suggested name:
    // `/data/clips/a.mp4` opens `/data/clips` with `a.mp4`, while `clips/a.mp4` suggests just
    // `a.mp4`.
    if (preset.has_parent_path() && preset.is_absolute()) {
      gtk_file_chooser_set_current_folder(chooser, preset.parent_path().c_str());
    }
    gtk_file_chooser_set_current_name(chooser, preset.filename().c_str());
  }
  if (args.is_object() && args.contains("filters") && args.at("filters").is_array()) {
    for (const Json& f : args.at("filters")) {
      if (!f.is_object()) continue;
      // A new filter has a floating reference, which the chooser takes over when the filter is
      // added, so it is not released here.
      GtkFileFilter* filter = gtk_file_filter_new();
      if (f.contains("name") && f.at("name").is_string()) {
        gtk_file_filter_set_name(filter, f.at("name").get<std::string>().c_str());
      }
      if (f.contains("extensions") && f.at("extensions").is_array()) {
        for (const Json& e : f.at("extensions")) {
          // Extensions are expected without a dot: `mp4` becomes the pattern `*.mp4`.
          if (e.is_string())
            gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  // The handler must be a plain function pointer and cannot capture, so the closure travels as a
  // heap copy through the signal's data pointer.
  auto* callback = new std::function<void(std::optional<std::string>)>(chosen);
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     // Takes ownership of that copy and frees it when the handler ends, so the
                     // handler may run only once for each dialog.
                     std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
                         static_cast<std::function<void(std::optional<std::string>)>*>(data));
                     std::optional<std::string> path;
                     // Every other response, such as cancel or closing the dialog, leaves `path`
                     // empty and is answered as a cancellation.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = file;
                         g_free(file);
                       }
                     }
                     (*done)(path);
                     // Comes last because the file name is read from the dialog above.
                     g_object_unref(d);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace shell
