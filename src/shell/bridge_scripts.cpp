/*
 * Builds the two scripts that carry calls between a page and the shell. The page's script numbers
 * a call and sends it as JSON text in an ostrevane:request event; the isolated script posts it to
 * the shell and returns the answer in an ostrevane:response event, where the number finds the
 * waiting promise. The event names, the number and the "v" or "e" mark are shared by both texts,
 * and the mark by the shell too, so they must change together.
 */
#include "shell/bridge_scripts.h"

#include "common/json.h"

namespace shell {

std::string isolated_bridge_script() {
  // PendingReply answers through WebKit's error reply, so even a success lands in the rejection
  // callback, its message already marked. A request that is not valid JSON is dropped without an
  // answer.
  return R"JS((() => {
  const handler = window.webkit.messageHandlers.ostrevane;
  // The shell answers with one text: "v" and the result's JSON, or "e" and the failure. It goes
  // on to the page as it came, behind the call's number: "12:v[1,2]".
  const answer = (id, text) =>
    document.dispatchEvent(new CustomEvent('ostrevane:response', { detail: id + ':' + text }));
  document.addEventListener('ostrevane:request', (event) => {
    if (typeof event.detail !== 'string') return;
    let id;
    try { id = JSON.parse(event.detail).id; } catch { return; }
    handler.postMessage(event.detail).then(
      (value) => answer(id, 'v' + value),
      (error) => answer(id, error && error.message !== undefined ? String(error.message) : 'e' + String(error)));
  });
})();)JS";
}

std::string main_world_script(std::string_view video_root, std::string_view media_base,
                              const std::vector<std::string>& font_families) {
  // A waiter is stored before its event goes out, and removed again if the arguments cannot be
  // serialised. In assetUrl, an .mp4 under the video root goes to the media server; a .png in the
  // same folder still gets an asset URL.
  std::string script = R"JS((() => {
  if (window.__ostrevane) return;
  const videoRoot = @VIDEO_ROOT@;
  const mediaBase = @MEDIA_BASE@;
  const fontFamilies = Object.freeze(@FONT_FAMILIES@);
  const pending = new Map();
  let nextId = 1;
  document.addEventListener('ostrevane:response', (event) => {
    if (typeof event.detail !== 'string') return;
    const colon = event.detail.indexOf(':');
    const id = Number(event.detail.slice(0, colon));
    const text = event.detail.slice(colon + 1);
    const waiter = pending.get(id);
    if (colon < 0 || !waiter) return;
    pending.delete(id);
    // "v" and the result's JSON, "e" and the failure; anything else is WebKit's own failure text.
    if (text[0] !== 'v') { waiter.reject(new Error(text[0] === 'e' ? text.slice(1) : text)); return; }
    try { waiter.resolve(JSON.parse(text.slice(1))); } catch (error) { waiter.reject(error); }
  });
  const call = (kind, name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    let detail;
    try {
      detail = JSON.stringify({ id, kind, name: String(name), args: args === undefined ? {} : args });
    } catch (error) { pending.delete(id); reject(error); return; }
    document.dispatchEvent(new CustomEvent('ostrevane:request', { detail }));
  });
  const assetUrl = (path) => {
    path = String(path);
    if (path.startsWith(videoRoot) && /\.mp4$/i.test(path)) return mediaBase + encodeURIComponent(path);
    return 'asset://localhost/' + encodeURIComponent(path);
  };
  Object.defineProperty(window, '__ostrevane', {
    value: Object.freeze({
      invoke: (command, args) => call('invoke', command, args),
      service: (name, args) => call('service', name, args),
      os: 'linux',
      assetUrl,
      fontFamilies,
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
  // Replaces a marker's first occurrence. The marker must be in the script: otherwise find returns
  // npos and std::string::replace throws.
  auto replace = [&](std::string_view key, const std::string& json) {
    script.replace(script.find(key), key.size(), json);
  };
  // JSON text is also a JavaScript expression, so quotes and backslashes arrive escaped and the
  // markers stand unquoted in the script.
  replace("@VIDEO_ROOT@", common::json_string(video_root));
  replace("@MEDIA_BASE@", common::json_string(media_base));
  replace("@FONT_FAMILIES@", common::write_json(common::Json(font_families)));
  return script;
}

}  // namespace shell
