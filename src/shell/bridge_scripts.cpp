#include "shell/bridge_scripts.h"

#include "common/json.h"

namespace shell {

std::string isolated_bridge_script() {
  return R"JS((() => {
  const handler = window.webkit.messageHandlers.ostrevane;
  const answer = (message) =>
    document.dispatchEvent(new CustomEvent('ostrevane:response', { detail: JSON.stringify(message) }));
  document.addEventListener('ostrevane:request', (event) => {
    if (typeof event.detail !== 'string') return;
    let id;
    try { id = JSON.parse(event.detail).id; } catch { return; }
    handler.postMessage(event.detail).then(
      (value) => answer({ id, ok: true, value }),
      (error) => answer({ id, ok: false,
                          message: error && error.message !== undefined ? String(error.message) : String(error) }));
  });
})();)JS";
}

std::string main_world_script(std::string_view video_root, std::string_view media_base) {
  std::string script = R"JS((() => {
  if (window.__ostrevane) return;
  const videoRoot = @VIDEO_ROOT@;
  const mediaBase = @MEDIA_BASE@;
  const pending = new Map();
  let nextId = 1;
  document.addEventListener('ostrevane:response', (event) => {
    if (typeof event.detail !== 'string') return;
    let message;
    try { message = JSON.parse(event.detail); } catch { return; }
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (!message.ok) { waiter.reject(new Error(message.message)); return; }
    try { waiter.resolve(JSON.parse(message.value)); } catch (error) { waiter.reject(error); }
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
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
  auto replace = [&](std::string_view key, std::string_view value) {
    script.replace(script.find(key), key.size(), common::json_string(value));
  };
  replace("@VIDEO_ROOT@", video_root);
  replace("@MEDIA_BASE@", media_base);
  return script;
}

}  // namespace shell
