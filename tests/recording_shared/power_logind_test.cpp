// The sleep and idle inhibitor against a logind on a private system bus (python3-dbusmock): taken
// with our reason, held once, gone when released; a missing, refusing or hung logind is a
// clear error within the time limit.

#include "platform/power_inhibitor.hpp"
#include "recording_shared/power.hpp"
#include "test_support/skips.hpp"
#include "test_support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives the children our
// current environment, including the bus address set in SetUp.
extern char** environ;

namespace nuvra::recording_shared {
namespace {

using namespace std::chrono_literals;
using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;

constexpr char const* kPython = "/usr/bin/python3";

// Looks the program up in PATH and returns its pid, or -1 when it cannot be started. A returned
// pid must go to stop(), which also reaps the child.
pid_t spawn(std::vector<std::string> const& argv)
{
    // The pointers borrow from argv's strings, which outlive the call. posix_spawnp does not write
    // to them, so the const_cast is only for its signature, and the list must end in a null
    // pointer.
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    return pid;
}

void stop(pid_t& pid)
{
    // kill() with 0 or -1 would signal our own process group or every process we may reach.
    // Because stop() resets the pid to -1, calling it again does nothing.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // Blocks until the child has really ended, so no zombie remains and its bus connection is
    // gone.
    waitpid(pid, &status, 0);
    pid = -1;
}

// A bus of our own that the process takes for the system bus.
class PrivateSystemBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(kPython, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0
            || std::system("command -v dbus-daemon >/dev/null") != 0)
            NUVRA_SKIP_ONLY_IF_ALLOWED("power", "dbus-daemon and python3-dbusmock are needed");
        address = "unix:path=" + (dir.path() / "system_bus").string();
        // --nofork keeps the daemon under the pid we hold, so stop() ends the right process.
        // --session selects the session configuration, which lets an ordinary user own names such
        // as logind's; the address still makes it our own socket.
        bus_pid = spawn({ "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address });
        ASSERT_GT(bus_pid, 0);
        // Set before start_logind spawns the mock, which inherits it and so joins this bus when
        // told --system.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        // The daemon needs a moment to create its socket, so failed attempts are expected and
        // their errors dropped. 200 attempts with 20 ms pauses allow roughly four seconds.
        for (int i = 0; i < 200 && !connection; ++i) {
            connection = g_dbus_connection_new_for_address_sync(address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (!connection)
                std::this_thread::sleep_for(20ms);
        }
        ASSERT_NE(connection, nullptr) << "private bus did not come up";
    }

    void TearDown() override
    {
        // googletest runs TearDown even when SetUp failed or skipped, so each step copes with
        // something that was not started. The mock stops while its bus is still up, and our
        // connection closes before the daemon behind it goes away.
        stop(mock_pid);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        stop(bus_pid);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // logind from dbusmock's template, or a bare object whose Inhibit runs `code`.
    void start_logind(std::string const& inhibit_code = {})
    {
        std::vector<std::string> argv { kPython, "-m", "dbusmock", "--system" };
        if (inhibit_code.empty())
            argv.insert(argv.end(), { "--template", "logind" });
        else
            argv.insert(argv.end(), { "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager" });
        mock_pid = spawn(argv);
        ASSERT_GT(mock_pid, 0);
        auto const until = std::chrono::steady_clock::now() + 10s;
        // spawn() returns before Python has claimed the name, and a method call sent too early
        // would find nobody. A failed ASSERT here ends only this helper, not the test that called
        // it.
        while (!has_owner("org.freedesktop.login1")) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the mock logind did not come up";
            std::this_thread::sleep_for(20ms);
        }
        // Has to wait until the name is owned, since AddMethod is itself a call to the mock. The
        // signature is four strings in and a Unix file descriptor, "h", out.
        if (!inhibit_code.empty())
            add_method("Inhibit", "ssss", "h", inhibit_code);
    }

    void add_method(char const* name, char const* in, char const* out, std::string const& code)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.DBus.Mock", "AddMethod", g_variant_new("(sssss)", "", name, in, out, code.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        ASSERT_NE(reply, nullptr) << (error ? error->message : "");
        g_variant_unref(reply);
    }

    // The template's Suspend does whatever it is asked; logind refuses it while a block-mode
    // inhibitor names "sleep" (a caller without the right to ignore inhibitors, as a desktop's
    // power daemon is). Ours does the same, from the inhibitors the template keeps (a global of
    // dbusmock's module, where method code runs).
    void model_the_sleep_check()
    {
        // The first field is a colon-separated list, so "sleep:idle" splits into "sleep" and
        // "idle" and matches; the fourth is the mode. An inhibitor for idle alone, or one in
        // another mode, would let Suspend through.
        add_method("Suspend", "b", "",
            "if any('sleep' in i[0].split(':') and i[3] == 'block' for i in globals().get('inhibitors', [])):\n"
            "    raise dbus.exceptions.DBusException('Operation inhibited', name='org.freedesktop.DBus.Error.AccessDenied')");
    }

    // An error text when logind refused Suspend, nullopt when it went ahead.
    std::optional<std::string> suspend()
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "Suspend", g_variant_new("(b)", FALSE), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            return std::nullopt;
        }
        // Copied before g_error_free releases the message. GIO sets the error whenever it returns
        // no reply, so the pointer is valid here.
        std::string text = error->message;
        g_error_free(error);
        return text;
    }

    // Asks the bus daemon, not the mock, so it works while the mock is absent. A failed call
    // counts as no owner, and the caller just polls again.
    bool has_owner(char const* name)
    {
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!reply)
            return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    // A failed call also gives an empty list, so an empty result alone does not prove that logind
    // answered.
    std::vector<Inhibitor> inhibitors()
    {
        std::vector<Inhibitor> out;
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, 2000,
            nullptr, nullptr);
        if (!reply)
            return out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(ssssuu))", &iter);
        gchar *what, *who, *why, *mode;
        guint32 uid, pid;
        // Each step hands over newly allocated strings, which are freed once copied. The uid and
        // pid are read because the signature has them, but left out of the result since they
        // differ from run to run.
        while (g_variant_iter_next(iter, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid)) {
            out.emplace_back(what, who, why, mode);
            g_free(what), g_free(who), g_free(why), g_free(mode);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }

    // Holds the bus socket. As a member it is destroyed after TearDown, when the daemon using it
    // has already stopped.
    nuvra::testing::TempDir dir { "nuvra-logind" };
    std::string address;
    pid_t bus_pid { -1 };
    pid_t mock_pid { -1 };
    GDBusConnection* connection { nullptr };
};

TEST_F(PrivateSystemBus, TheAssertionRefusesSuspendUntilReleased)
{
    start_logind();
    model_the_sleep_check();
    // Shows that the modelled check lets Suspend through when nothing is held, so the later
    // refusal must come from our inhibitor.
    EXPECT_EQ(suspend(), std::nullopt) << "nothing held yet";
    RecordingPowerManager manager;
    auto held = recording_power_acquire(manager);
    ASSERT_TRUE(held) << held.error();
    // A second acquire succeeds without adding an inhibitor: the list below still has one entry. A
    // single release then ends it, so acquires are not counted.
    ASSERT_TRUE(recording_power_acquire(manager));
    EXPECT_EQ(inhibitors(), (std::vector<Inhibitor> { { "sleep:idle", "Nuvra", "Nuvra critical audio recording", "block" } }));
    auto refused = suspend();
    ASSERT_TRUE(refused.has_value()) << "the desktop's automatic suspend went ahead during a recording";
    EXPECT_NE(refused->find("Operation inhibited"), std::string::npos) << *refused;

    auto released = recording_power_release(manager);
    ASSERT_TRUE(released) << released.error();
    EXPECT_FALSE(released->active);
    // logind lets go once it sees the descriptor closed.
    auto const until = std::chrono::steady_clock::now() + 5s;
    // The mock notices the closed descriptor in its own time, so the list is polled for up to five
    // seconds; the check after the loop decides.
    while (!inhibitors().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(inhibitors(), std::vector<Inhibitor> {});
    EXPECT_EQ(suspend(), std::nullopt) << "suspend is allowed again after the release";
}

TEST_F(PrivateSystemBus, AMissingRefusingOrHungLogindIsAClearErrorInTime)
{
    struct Case {
        char const* why;
        std::string inhibit_code; // empty: no logind at all
        std::string expected_start;
    };
    std::vector<Case> const cases {
        { "no logind on the bus", "", "logind could not be reached: " },
        { "logind refuses", "raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')",
            "logind refused the idle inhibitor: Access denied (org.freedesktop.DBus.Error.AccessDenied)" },
        { "logind never answers", "import time; time.sleep(20)", "logind could not be reached: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        // Ends the previous case's mock so that its Inhibit cannot answer for this one. On the
        // first pass no mock is running, and the bus has no logind at all.
        stop(mock_pid);
        if (!c.inhibit_code.empty())
            start_logind(c.inhibit_code);
        // Started after the mock is up, so Python's start-up time does not count towards the
        // limit.
        auto const started = std::chrono::steady_clock::now();
        auto fd = platform::logind_inhibit_idle("Nuvra critical audio recording", 500ms);
        auto const took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(fd);
        EXPECT_TRUE(fd.error().starts_with(c.expected_start)) << fd.error();
        // The call is given 500 ms. Three seconds leaves room for a slow machine, yet is far below
        // the 20 seconds the hung mock sleeps, so waiting for its answer would fail here.
        EXPECT_LT(took, 3s);
    }
    // The explicit length keeps the NUL inside the view; built from the literal alone it would end
    // at "a" and the check would not be reached.
    EXPECT_EQ(platform::logind_inhibit_idle(std::string_view("a\0b", 3)).error(), "Power assertion reason contains an interior NUL.");
}

}
}
