// The command bridge: the scripts of the main window's pages, their messages, and the answers that
// come back from the dispatcher or from work done off the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/command.h"
#include "common/executor.h"
#include "common/text.h"
#include "shell/bridge_scripts.h"
#include "shell/shell_impl.h"
#include "shell/strcat.h"

namespace shell {
using common::Json;
using Impl = DesktopShell::Impl;

using common::text::quotable;

PendingReply::PendingReply(WebKitScriptMessageReply* r)
    : reply(webkit_script_message_reply_ref(r)) {}

PendingReply::~PendingReply() {
  auto* r = reply;
  // A call whose work was lost without answering must still settle the page's promise.
  bool unanswered = !answered;
  post_answer_to_main([r, unanswered] {
    if (unanswered) webkit_script_message_reply_return_error_message(r, "eno answer was given");
    webkit_script_message_reply_unref(r);
  });
}

// Every answer crosses as one text, marked "v" (the result's JSON) or "e" (the failure message),
// which the page's bridge script unpacks. No script value is built on this side: a value must
// belong to a script context, WebKit retires the context its messages arrive in after a quiet
// spell, and building answers in that context (or in one of our own) while bursts of calls were
// out left the process's heap corrupted and crashed it in the script engine.
void PendingReply::answer(bool ok, const std::string& text) {
  if (answered) return;
  answered = true;
  std::string packed = (ok ? "v" : "e") + text;
  webkit_script_message_reply_return_error_message(reply, packed.c_str());
}

void Impl::install_bridge(WebKitUserContentManager* content) {
  std::string world(kBridgeWorld);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      isolated_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  std::string video_root = (cache_path / "videos").string() + "/";
  static const std::vector<std::string> unknown;
  const std::vector<std::string>& fonts = font_families.valid() ? font_families.get() : unknown;
  WebKitUserScript* page =
      webkit_user_script_new(main_world_script(video_root, media.base_url(), fonts).c_str(),
                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);

  std::string handler(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         world.c_str());
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->on_bridge_message(value, reply);
                     return TRUE;
                   }),
                   this);
}

void Impl::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  auto reply = std::make_shared<PendingReply>(raw_reply);
  ShellWindow* main = main_window();
  if (main == nullptr || !is_main_app_page(main->view)) {
    reply->answer(false, "the bridge is only available to the application's own pages");
    return;
  }
  if (!jsc_value_is_string(value)) {
    reply->answer(false, std::string(app::kMalformedMessage));
    return;
  }
  char* raw = jsc_value_to_string(value);
  auto message = common::parse_json_located(raw != nullptr ? raw : "");
  g_free(raw);
  if (!message) {
    // Arguments the reader refused (a lone surrogate, nesting past the limit) are answered like
    // any other bad argument when the command and the argument are known.
    const common::JsonFault& fault = message.error();
    auto kind = fault.top_strings.find("kind");
    auto name = fault.top_strings.find("name");
    if (kind != fault.top_strings.end() && kind->second == "invoke" &&
        name != fault.top_strings.end() && !fault.path.empty() && fault.path.front() == "args") {
      std::string key = fault.path.size() > 1 ? fault.path[1] : std::string();
      invoke_command(name->second, app::Unreadable{std::move(key), fault.detail}, reply);
      return;
    }
    reply->answer(false, std::string(app::kMalformedMessage));
    return;
  }
  if (!message->is_object() || !message->contains("name") || !message->at("name").is_string()) {
    reply->answer(false, std::string(app::kMalformedMessage));
    return;
  }
  const Json& kind = message->contains("kind") ? message->at("kind") : Json();
  std::string name = message->at("name").get<std::string>();
  Json args = message->contains("args") ? message->at("args") : Json::object();
  // This runs inside a WebKit signal: nothing may escape it, and the page still needs its answer.
  try {
    if (kind == "invoke") {
      invoke_command(name, app::Payload(std::move(args)), reply);
    } else if (kind == "service") {
      run_service(name, args, reply);
    } else {
      reply->answer(false, std::string(app::kMalformedMessage));
    }
  } catch (const std::exception& e) {
    reply->answer(false, quotable(name) + " failed unexpectedly: " + quotable(e.what()));
  }
}

void Impl::answer_on_main(const Reply& reply, bool ok, std::string text) {
  post_answer_to_main([reply, ok, text = std::move(text)] { reply->answer(ok, text); });
}

void Impl::invoke_command(const std::string& name, app::Payload args, const Reply& reply) {
  bool known = dispatcher != nullptr &&
               dispatcher->dispatch(name, std::move(args), [reply](app::Answer answer) {
                 answer_on_main(reply, answer.ok, std::move(answer.text));
               });
  if (!known) reply->answer(false, cat("Command ", quotable(name), " not found"));
}

// Work that may block (network, disk) runs off the main thread and answers back on it.
void Impl::run_off_main(const Reply& reply, std::function<Result<std::string>()> job) {
  auto task = [reply, job = std::move(job)] {
    Result<std::string> result = fail(std::string("service failed unexpectedly"));
    try {
      result = job();
    } catch (const std::exception& e) {
      result = fail(std::string("service failed unexpectedly: ") + e.what());
    } catch (...) {
    }
    if (result) {
      answer_on_main(reply, true, std::move(*result));
    } else {
      answer_on_main(reply, false, std::move(result.error()));
    }
  };
  // This runs inside a WebKit signal: nothing may escape it, and the page still needs its answer.
  try {
    if (executor != nullptr) {
      executor->spawn(std::move(task));
    } else {
      std::thread(std::move(task)).detach();
    }
  } catch (const std::exception& e) {
    reply->answer(false, std::string("service could not start: ") + e.what());
  }
}

}  // namespace shell
