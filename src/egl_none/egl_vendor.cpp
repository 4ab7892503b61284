// An EGL vendor library for libglvnd that offers a display and nothing to draw with.
//
// Without a GPU the views paint on the CPU and composite nothing, yet every web process still
// initialises an EGL display when its page is created (WebKit reads the compositing preference
// before the page's settings are applied), and aborts if it cannot. Mesa, the only vendor on such
// a machine, answers by loading its software rasteriser with LLVM into the process: 70-80 ms of
// loading and about 20 MB mapped, for a display nothing draws on. This vendor answers the
// surfaceless platform with a display that initialises, has no configs, and refuses every context
// and surface, so WebKit keeps painting on the CPU and anything that asks for GL sees it fail.
// The shell selects it only on machines without a render node, unless the user chose otherwise.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glvnd/libeglabi.h>

#include <cstring>

namespace {

int display_tag;
EGLDisplay const kDisplay = &display_tag;
thread_local EGLint last_error = EGL_SUCCESS;

EGLBoolean fail(EGLint error) {
  last_error = error;
  return EGL_FALSE;
}

bool known(EGLDisplay display) {
  if (display == kDisplay) return true;
  last_error = EGL_BAD_DISPLAY;
  return false;
}

EGLDisplay get_platform_display(EGLenum platform, void* native, const EGLAttrib*) {
  return platform == EGL_PLATFORM_SURFACELESS_MESA && native == EGL_DEFAULT_DISPLAY
             ? kDisplay
             : EGL_NO_DISPLAY;
}

EGLBoolean supports_api(EGLenum api) { return api == EGL_OPENGL_ES_API || api == EGL_OPENGL_API; }

const char* vendor_string(int name) {
  return name == __EGL_VENDOR_STRING_PLATFORM_EXTENSIONS ? "EGL_MESA_platform_surfaceless"
                                                         : nullptr;
}

EGLint get_error() {
  EGLint error = last_error;
  last_error = EGL_SUCCESS;
  return error;
}

EGLBoolean initialize(EGLDisplay display, EGLint* major, EGLint* minor) {
  if (!known(display)) return EGL_FALSE;
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 5;
  return EGL_TRUE;
}

EGLBoolean terminate(EGLDisplay display) { return known(display) ? EGL_TRUE : EGL_FALSE; }

const char* query_string(EGLDisplay display, EGLint name) {
  // The client extensions: libglvnd provides eglGetPlatformDisplayEXT for every vendor.
  if (display == EGL_NO_DISPLAY && name == EGL_EXTENSIONS) {
    return "EGL_EXT_platform_base EGL_MESA_platform_surfaceless";
  }
  if (!known(display)) return nullptr;
  switch (name) {
    case EGL_VENDOR:
      return "none";
    case EGL_VERSION:
      return "1.5";
    case EGL_EXTENSIONS:
    case EGL_CLIENT_APIS:
      return "";
    default:
      fail(EGL_BAD_PARAMETER);
      return nullptr;
  }
}

EGLBoolean get_configs(EGLDisplay display, EGLConfig*, EGLint, EGLint* count) {
  if (!known(display)) return EGL_FALSE;
  if (count == nullptr) return fail(EGL_BAD_PARAMETER);
  *count = 0;
  return EGL_TRUE;
}

EGLBoolean choose_config(EGLDisplay display, const EGLint*, EGLConfig* configs, EGLint size,
                         EGLint* count) {
  return get_configs(display, configs, size, count);
}

EGLBoolean make_current(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
  if (!known(display)) return EGL_FALSE;
  if (draw == EGL_NO_SURFACE && read == EGL_NO_SURFACE && context == EGL_NO_CONTEXT)
    return EGL_TRUE;
  return fail(EGL_BAD_CONTEXT);
}

// Every other call names a config, context or surface, none of which exists: it fails with
// `kError`, and its result is EGL_FALSE, EGL_NO_CONTEXT or EGL_NO_SURFACE.
template <EGLint kError, typename Result, typename... Rest>
Result refused(EGLDisplay display, Rest...) {
  if (known(display)) last_error = kError;
  return Result{};
}

EGLBoolean done() { return EGL_TRUE; }
EGLBoolean done_native(EGLint) { return EGL_TRUE; }

struct Entry {
  const char* name;
  void* function;
};
template <typename F>
void* entry(F* function) {
  return reinterpret_cast<void*>(function);
}

const Entry kEntries[] = {
    {"eglGetError", entry(get_error)},
    {"eglInitialize", entry(initialize)},
    {"eglTerminate", entry(terminate)},
    {"eglQueryString", entry(query_string)},
    {"eglGetConfigs", entry(get_configs)},
    {"eglChooseConfig", entry(choose_config)},
    {"eglMakeCurrent", entry(make_current)},
    {"eglGetConfigAttrib", entry(refused<EGL_BAD_CONFIG, EGLBoolean, EGLConfig, EGLint, EGLint*>)},
    {"eglCreateContext",
     entry(refused<EGL_BAD_CONFIG, EGLContext, EGLConfig, EGLContext, const EGLint*>)},
    {"eglDestroyContext", entry(refused<EGL_BAD_CONTEXT, EGLBoolean, EGLContext>)},
    {"eglQueryContext", entry(refused<EGL_BAD_CONTEXT, EGLBoolean, EGLContext, EGLint, EGLint*>)},
    {"eglCreateWindowSurface",
     entry(refused<EGL_BAD_CONFIG, EGLSurface, EGLConfig, EGLNativeWindowType, const EGLint*>)},
    {"eglCreatePixmapSurface",
     entry(refused<EGL_BAD_CONFIG, EGLSurface, EGLConfig, EGLNativePixmapType, const EGLint*>)},
    {"eglCreatePbufferSurface",
     entry(refused<EGL_BAD_CONFIG, EGLSurface, EGLConfig, const EGLint*>)},
    {"eglCreatePbufferFromClientBuffer",
     entry(
         refused<EGL_BAD_CONFIG, EGLSurface, EGLenum, EGLClientBuffer, EGLConfig, const EGLint*>)},
    {"eglCreatePlatformWindowSurface",
     entry(refused<EGL_BAD_CONFIG, EGLSurface, EGLConfig, void*, const EGLAttrib*>)},
    {"eglCreatePlatformPixmapSurface",
     entry(refused<EGL_BAD_CONFIG, EGLSurface, EGLConfig, void*, const EGLAttrib*>)},
    {"eglDestroySurface", entry(refused<EGL_BAD_SURFACE, EGLBoolean, EGLSurface>)},
    {"eglQuerySurface", entry(refused<EGL_BAD_SURFACE, EGLBoolean, EGLSurface, EGLint, EGLint*>)},
    {"eglSurfaceAttrib", entry(refused<EGL_BAD_SURFACE, EGLBoolean, EGLSurface, EGLint, EGLint>)},
    {"eglSwapBuffers", entry(refused<EGL_BAD_SURFACE, EGLBoolean, EGLSurface>)},
    {"eglCopyBuffers",
     entry(refused<EGL_BAD_SURFACE, EGLBoolean, EGLSurface, EGLNativePixmapType>)},
    {"eglBindTexImage", entry(refused<EGL_BAD_SURFACE, EGLBoolean, EGLSurface, EGLint>)},
    {"eglReleaseTexImage", entry(refused<EGL_BAD_SURFACE, EGLBoolean, EGLSurface, EGLint>)},
    {"eglSwapInterval", entry(refused<EGL_BAD_CONTEXT, EGLBoolean, EGLint>)},
    {"eglWaitClient", entry(done)},
    {"eglWaitGL", entry(done)},
    {"eglWaitNative", entry(done_native)},
    {"eglReleaseThread", entry(done)},
};

void* get_proc_address(const char* name) {
  for (const Entry& e : kEntries) {
    if (std::strcmp(e.name, name) == 0) return e.function;
  }
  return nullptr;
}

void* get_dispatch_address(const char*) { return nullptr; }
void set_dispatch_index(const char*, int) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLBoolean __egl_Main(uint32_t version,
                                                                        const __EGLapiExports*,
                                                                        __EGLvendorInfo*,
                                                                        __EGLapiImports* imports) {
  if (EGL_VENDOR_ABI_GET_MAJOR_VERSION(version) != EGL_VENDOR_ABI_MAJOR_VERSION) return EGL_FALSE;
  imports->getPlatformDisplay = get_platform_display;
  imports->getSupportsAPI = supports_api;
  imports->getVendorString = vendor_string;
  imports->getProcAddress = get_proc_address;
  imports->getDispatchAddress = get_dispatch_address;
  imports->setDispatchIndex = set_dispatch_index;
  return EGL_TRUE;
}
