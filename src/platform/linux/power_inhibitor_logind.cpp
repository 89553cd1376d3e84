#include "platform/power_inhibitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

namespace nuvra::platform {

namespace {

std::string take_message(GError* error)
{
    std::string text = error && error->message ? error->message : "unknown error";
    if (error && g_dbus_error_is_remote_error(error)) {
        g_dbus_error_strip_remote_error(error);
        gchar* name = g_dbus_error_get_remote_error(error);
        text = fmt::format("{} ({})", error->message, name ? name : "remote error");
        g_free(name);
    }
    g_clear_error(&error);
    return text;
}

// A connection of our own rather than GLib's shared one: the shared system bus
// connection ends the process when the bus goes away.
GDBusConnection* connect_system_bus(std::string& why, int timeout_ms)
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        why = take_message(error);
        return nullptr;
    }
    // Connecting has no time limit of its own: a watchdog cancels it.
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done; }))
            g_cancellable_cancel(cancellable);
    });
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    done_cv.notify_one();
    watchdog.join();
    g_object_unref(cancellable);
    g_free(address);
    if (!bus)
        why = take_message(error);
    return bus;
}

}

std::expected<InhibitorFd, std::string> logind_inhibit_idle(std::string_view reason, std::chrono::milliseconds timeout)
{
    if (reason.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("Power assertion reason contains an interior NUL."));
    int const timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    std::string why;
    GDBusConnection* bus = connect_system_bus(why, timeout_ms);
    if (!bus)
        return std::unexpected(fmt::format("logind could not be reached: {}", why));

    std::string const reason_text(reason);
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    // "sleep" in block mode is what stops a desktop's automatic suspend (its power daemon calls
    // Suspend after the idle delay, and an idle inhibitor alone does not refuse that); "idle"
    // keeps the session from going idle at all. A closed lid still suspends: logind's lid
    // switch ignores inhibitors by default.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit", g_variant_new("(ssss)", "sleep:idle", "Nuvra", reason_text.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &fds, nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) {
        bool const unreachable = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)
            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT);
        std::string const text = take_message(error);
        if (fds)
            g_object_unref(fds);
        if (unreachable)
            return std::unexpected(fmt::format("logind could not be reached: {}", text));
        return std::unexpected(fmt::format("logind refused the idle inhibitor: {}", text));
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
        fd = g_unix_fd_list_get(fds, index, &error); // a duplicate: the list closes its own copy
    if (fds)
        g_object_unref(fds);
    if (fd < 0) {
        std::string const text = error ? take_message(error) : std::string("no descriptor in the answer");
        return std::unexpected(fmt::format("logind refused the idle inhibitor: {}", text));
    }
    return fd;
}

std::expected<void, std::string> logind_release(InhibitorFd fd)
{
    if (fd < 0)
        return {};
    // Never retried: after close() the number is free and may already name another file.
    if (::close(fd) != 0 && errno != EINTR)
        return std::unexpected(fmt::format("logind inhibitor release failed: {} (os error {})", std::strerror(errno), errno));
    return {};
}

}
