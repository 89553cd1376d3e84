/*
 * Finds out which GL the machine offers by asking EGL, without opening a window. find_gl() goes
 * through EGL's device list when the client extensions offer one, and otherwise falls back to the
 * default display. For a device not marked as Mesa's software one, renderer_of() makes a throwaway
 * 1x1 context and copies its renderer text, which from_renderer() turns into a kind. Both paths
 * end by releasing the calling thread's EGL state.
 */
#include "host/gtk/gl_probe.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <array>
#include <string_view>

namespace nuvra::host::gtk {

namespace {

constexpr EGLenum kGlRenderer = 0x1F01; // GL_RENDERER, read through eglGetProcAddress

// Compares whole space-separated names, so "EGL_EXT_device" is not found in a list holding only
// "EGL_EXT_device_base". A null list, which eglQueryString gives on failure, counts as empty.
bool has_extension(char const* list, std::string_view name)
{
    if (list == nullptr)
        return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        auto end = rest.find(' ');
        if (rest.substr(0, end) == name)
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// The renderer text of a GLES context on `display`, or "" when none can be made.
std::string renderer_of(EGLDisplay display)
{
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
        return {};
    std::string renderer;
    if (eglBindAPI(EGL_OPENGL_ES_API)) {
        EGLint const pbuffer_config[] = { EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE };
        EGLint const context_attributes[] = { EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE };
        EGLint const surface_attributes[] = { EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE };
        EGLConfig config = nullptr;
        EGLint configs = 0;
        // The call can succeed with no matching config, hence the check of the count as well.
        if (eglChooseConfig(display, pbuffer_config, &config, 1, &configs) && configs == 1) {
            EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
            EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attributes);
            if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE && eglMakeCurrent(display, surface, surface, context)) {
                using GetString = unsigned char const* (*)(EGLenum);
                auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
                // The text belongs to the GL implementation, so it is copied before the context
                // goes.
                if (auto const* text = get_string ? get_string(kGlRenderer) : nullptr)
                    renderer = reinterpret_cast<char const*>(text);
                // Nothing may stay current, or the destroy calls below would only mark the surface
                // and context for later deletion.
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            if (surface != EGL_NO_SURFACE)
                eglDestroySurface(display, surface);
            if (context != EGL_NO_CONTEXT)
                eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    return renderer;
}

GlFound from_renderer(std::string renderer, std::string_view where)
{
    if (renderer.empty())
        return { GlKind::None, std::string("no GL context on ") + std::string(where) };
    auto kind = is_software_renderer(renderer) ? GlKind::Software : GlKind::Hardware;
    return { kind, std::move(renderer) };
}

}

GlFound find_gl()
{
    char const* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto device_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    bool const enumerable = has_extension(client, "EGL_EXT_device_enumeration") || has_extension(client, "EGL_EXT_device_base");
    GlFound found;
    if (enumerable && query_devices && device_string && has_extension(client, "EGL_EXT_platform_device")) {
        std::array<EGLDeviceEXT, 16> devices {};
        EGLint count = 0;
        // At most 16 devices are returned; a successful query that finds none still ends in this
        // branch, without trying the default display.
        if (query_devices(static_cast<EGLint>(devices.size()), devices.data(), &count)) {
            for (EGLint i = 0; i < count; ++i) {
                if (has_extension(device_string(devices[i], EGL_EXTENSIONS), "EGL_MESA_device_software")) {
                    found = { GlKind::Software, "Mesa's software device" };
                    continue;
                }
                auto hardware = from_renderer(renderer_of(eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr)), "a device");
                if (hardware.kind == GlKind::Hardware) {
                    found = std::move(hardware);
                    break;
                }
                // Hardware has ended the search by now, and other results from an unmarked device
                // only fill an empty slot: with a software device first and a device without a
                // context second, the answer stays Software.
                if (found.kind == GlKind::None)
                    found = std::move(hardware);
            }
            eglReleaseThread();
            return found;
        }
    }
    // No device list: a context on the default display says what GL is.
    found = from_renderer(renderer_of(eglGetDisplay(EGL_DEFAULT_DISPLAY)), "the default display");
    eglReleaseThread();
    return found;
}

}
