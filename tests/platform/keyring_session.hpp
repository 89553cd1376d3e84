/*
 * The first get() builds the only session: it points this process's environment at a temporary
 * folder, starts the bus, exports its address and then starts the keyring daemon. That order
 * matters because the daemons inherit the environment and GLib shares one session bus connection
 * across the process. Each start is confirmed by polling, and the first failure leaves a text for
 * why(). Later calls talk to the daemon partly through libsecret and partly through plain D-Bus
 * calls. Nested in the session, SilentPrompter runs mock processes on the same bus.
 */
#pragma once
// A private Secret Service for keyring tests: a temporary HOME and XDG folders, our own
// dbus-daemon, and gnome-keyring-daemon with an unlocked login collection. Started once
// per test process (before anything in it connects to a session bus) and stopped at exit.
// Helpers lock and unlock the default collection to reach the locked-keyring paths.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to the spawned programs, which is how the constructor's setenv and unsetenv calls reach
// them.
extern char** environ;

namespace nuvra::testing {

class SecretServiceSession {
public:
    // One value for two uses: the constructor feeds it to the daemon when it starts, and
    // with_master_password() sends it later. The two must match for the unlock to work.
    static constexpr char const* kPassword = "test";

    // The running session, or nullptr with why() telling what was missing.
    static SecretServiceSession* get()
    {
        // Constructed on the first call and kept until exit. A failed start is kept as well: later
        // calls return nullptr again without another attempt.
        static SecretServiceSession session;
        return session.m_ready ? &session : nullptr;
    }
    static std::string const& why() { return instance_reason(); }

    ~SecretServiceSession()
    {
        // The keyring daemon is a client of the bus, so it goes first, and the folder both use
        // goes last. After a partial start the unused pids are still -1, which stop() ignores.
        stop(m_keyring_pid);
        stop(m_bus_pid);
        // Taking an error code keeps remove_all from reporting failure by an exception, which
        // would end the program if it left a destructor.
        std::error_code ignored;
        if (!m_root.empty())
            std::filesystem::remove_all(m_root, ignored);
    }

    // Locks the default collection (what a screen lock or a logout of the keyring does).
    bool lock_default() { return set_locked(true); }
    // Unlocks it again with the login password, through gnome-keyring's own interface
    // (the standard Unlock needs a prompter, and tests have no display).
    bool unlock_default()
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        if (!bus)
            return false;
        auto path = default_collection_path(bus);
        if (path) {
            // In the format, "o" takes a path string and "@" a ready-made variant. The reply only
            // needs releasing; a null one is not treated as failure here, because the state is
            // asked for afterwards.
            GVariant* reply = with_master_password(
                bus, "UnlockWithMasterPassword",
                [&](GVariant* secret) { return g_variant_new("(o@(oayays))", path->c_str(), secret); }, nullptr);
            if (reply)
                g_variant_unref(reply);
        }
        g_object_unref(bus);
        // Success is judged by the daemon's own Locked property and not by the reply to the call.
        return path && !is_locked();
    }

    // Calls one of gnome-keyring's own methods that take the login password as a secret of
    // a plain session; `args` builds the arguments around that secret. The reply, or null.
    static GVariant* with_master_password(GDBusConnection* bus, char const* method,
        std::function<GVariant*(GVariant* secret)> const& args, GVariantType const* reply_type)
    {
        GError* error = nullptr;
        GVariant* session = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
            G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        // Frees the error and sets the pointer back to null, which GLib requires before the same
        // variable is passed to the next call.
        g_clear_error(&error);
        if (!session)
            return nullptr;
        GVariant* ignored = nullptr;
        gchar* session_path = nullptr;
        g_variant_get(session, "(vo)", &ignored, &session_path);
        g_variant_unref(ignored);
        // A Secret Service secret is a struct of session path, algorithm parameters, value and
        // content type. A plain session does not encrypt the value, so the password bytes go in
        // directly. The new variant has a floating reference, which the tuple built by args()
        // takes over.
        GVariant* secret = g_variant_new("(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::char_traits<char>::length(kPassword), 1), "text/plain");
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", method, args(secret), reply_type,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        g_clear_error(&error);
        // The path was copied out of the reply by g_variant_get, so it is freed separately from
        // the session variant.
        g_free(session_path);
        g_variant_unref(session);
        return reply;
    }

    static std::optional<std::string> default_collection_path(GDBusConnection* bus)
    {
        GError* error = nullptr;
        GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        g_clear_error(&error);
        if (!alias)
            return std::nullopt;
        gchar* path = nullptr;
        g_variant_get(alias, "(o)", &path);
        g_variant_unref(alias);
        std::optional<std::string> result;
        // The service answers "/" when no collection has the alias. That becomes nullopt, so
        // callers do not use the root path as a collection.
        if (path && std::string_view(path) != "/")
            result = path;
        g_free(path);
        return result;
    }

    // Asks the daemon itself; libsecret's proxies cache the Locked property.
    static bool is_locked()
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        // Every failure to find out counts as locked. The constructor's wait and unlock_default()
        // both look for "not locked", so an unreachable daemon cannot pass for an unlocked one.
        if (!bus)
            return true;
        auto path = default_collection_path(bus);
        GVariant* reply = path ? g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path->c_str(),
                              "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error)
                               : nullptr;
        g_object_unref(bus);
        g_clear_error(&error);
        if (!reply)
            return true;
        // Properties.Get wraps the value in a variant inside the reply tuple, so it is unpacked
        // first and the boolean read from the inner variant.
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        bool locked = g_variant_get_boolean(inner);
        g_variant_unref(inner);
        g_variant_unref(reply);
        return locked;
    }

    // Creates another collection (as a second keyring of the user), unlocked, without a
    // prompt; answers its D-Bus path.
    std::optional<std::string> create_collection(std::string const& label)
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        if (!bus)
            return std::nullopt;
        // Filled here but consumed later: the lambda hands the builder to g_variant_new, which
        // ends it. It must therefore be used for one call only.
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(label.c_str()));
        // Asking for the reply type "(o)" turns an answer of another shape into an error, so the
        // unpacking below can rely on one object path.
        GVariant* reply = with_master_password(
            bus, "CreateWithMasterPassword",
            [&](GVariant* secret) { return g_variant_new("(a{sv}@(oayays))", &properties, secret); }, G_VARIANT_TYPE("(o)"));
        std::optional<std::string> created;
        if (reply) {
            gchar* path = nullptr;
            g_variant_get(reply, "(o)", &path);
            created = path;
            g_free(path);
            g_variant_unref(reply);
        }
        g_object_unref(bus);
        return created;
    }

    // How many items with these attributes the collection at `path` holds.
    static int count_in(std::string const& path, std::string const& service, std::string const& account)
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        if (!bus)
            return -1;
        // Both attributes must match for an item to be counted. The result is -1 when the bus or
        // the call fails, which keeps a failure apart from a true count of 0.
        GVariantBuilder attrs;
        g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
        g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path.c_str(),
            "org.freedesktop.Secret.Collection", "SearchItems", g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(ao)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        g_clear_error(&error);
        g_object_unref(bus);
        if (!reply)
            return -1;
        // The reply is a tuple around an array of object paths; child 0 is that array, and its
        // length is the count.
        GVariant* items = g_variant_get_child_value(reply, 0);
        int count = static_cast<int>(g_variant_n_children(items));
        g_variant_unref(items);
        g_variant_unref(reply);
        return count;
    }

    // Writes raw secret bytes the way another program could (secret-tool, a broken client),
    // into the default collection or the one at the D-Bus path `collection`.
    bool write_raw(std::string const& service, std::string const& account, std::string const& bytes,
        char const* collection = SECRET_COLLECTION_DEFAULT)
    {
        GError* error = nullptr;
        // The open session is what libsecret uses to transfer a secret value to the service.
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!svc) {
            g_clear_error(&error);
            return false;
        }
        // Created without free functions, so the table borrows the key and value pointers. The
        // strings they point to outlive it, as it is released before this method returns.
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
        // The length is passed explicitly, so bytes that are not text, or a zero in the middle,
        // are stored as given.
        SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
        bool ok = secret_service_store_sync(svc, nullptr, attrs, collection, "raw test item", value,
            nullptr, &error);
        secret_value_unref(value);
        g_hash_table_unref(attrs);
        g_object_unref(svc);
        g_clear_error(&error);
        return ok;
    }

    std::filesystem::path const& root() const { return m_root; }

    // The keyring's unlock prompter, replaced (python3-dbusmock) by one that accepts every
    // prompt and never answers: what a prompt nobody sees or answers looks like to us.
    class SilentPrompter {
    public:
        // For each of the two bus names it starts a mock process, waits until the name is taken
        // and then adds three methods. An early return leaves ready() false.
        SilentPrompter()
        {
            for (char const* name : { "org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter" }) {
                pid_t pid = spawn({ "/usr/bin/python3", "-m", "dbusmock", name, "/org/gnome/keyring/Prompter",
                                      "org.gnome.keyring.internal.Prompter" },
                    -1, true);
                if (pid <= 0)
                    return;
                // Recorded before anything else can fail, so the destructor stops this process
                // even when a later step returns early.
                m_pids.push_back(pid);
                // AddMethod is addressed to this name, so it has to have an owner before the loop
                // below runs.
                if (!wait_for([&] { return owned(name); }))
                    return;
                for (auto const& [method, in] : { std::pair { "BeginPrompting", "o" }, std::pair { "PerformPrompt", "osa{sv}s" },
                         std::pair { "StopPrompting", "o" } })
                    if (!add_method(name, method, in))
                        return;
            }
            m_ready = true;
        }
        ~SilentPrompter()
        {
            for (pid_t pid : m_pids)
                stop(pid);
        }
        // A copy would hold the same pids, and its destructor would stop the processes a second
        // time.
        SilentPrompter(SilentPrompter const&) = delete;
        SilentPrompter& operator=(SilentPrompter const&) = delete;
        bool ready() const { return m_ready; }

    private:
        static bool add_method(char const* name, char const* method, char const* in)
        {
            GError* error = nullptr;
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            g_clear_error(&error);
            if (!bus)
                return false;
            GVariant* reply = g_dbus_connection_call_sync(bus, name, "/org/gnome/keyring/Prompter", "org.freedesktop.DBus.Mock",
                "AddMethod", g_variant_new("(sssss)", "org.gnome.keyring.internal.Prompter", method, in, "", ""), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            g_clear_error(&error);
            g_object_unref(bus);
            if (!reply)
                return false;
            g_variant_unref(reply);
            return true;
        }
        static bool owned(char const* name) { return name_has_owner(name); }

        std::vector<pid_t> m_pids;
        bool m_ready { false };
    };

private:
    SecretServiceSession()
    {
        auto& reason = instance_reason();
        // Checked first, so that a machine without these programs gets a clear reason before any
        // folder is made or the environment changed.
        if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
            reason = "dbus-daemon or gnome-keyring-daemon is not installed";
            return;
        }
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char pattern[] = "/tmp/nuvra-keyring-XXXXXX";
        if (!mkdtemp(pattern)) {
            reason = "no temporary folder";
            return;
        }
        m_root = pattern;
        auto home = m_root / "home";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(m_root / "run");
        // The XDG base directory rules require the runtime folder to be accessible to its owner
        // alone.
        std::filesystem::permissions(m_root / "run", std::filesystem::perms::owner_all);
        // Everything the daemons inherit points into the temporary folder; without a
        // display, an unlock prompt fails at once instead of waiting for a user.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_root / "run").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // This variable points to the control folder of a keyring daemon that is already running,
        // so the user's own must not be inherited.
        unsetenv("GNOME_KEYRING_CONTROL");
        auto bus_path = m_root / "run" / "bus";
        std::string address = "unix:path=" + bus_path.string();
        // With --nofork the daemon stays the process that was spawned, so the pid kept here is the
        // one stop() must signal. The socket file appearing is the sign that it is up.
        m_bus_pid = spawn({ "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address }, -1, true);
        if (m_bus_pid <= 0 || !wait_for([&] { return std::filesystem::exists(bus_path); })) {
            reason = "dbus-daemon did not start";
            return;
        }
        // Must come before the keyring daemon is spawned and before the first g_bus_get_sync in
        // this process, which happens in the wait below.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        int in[2];
        // Close-on-exec keeps the daemon from inheriting the write end. If it held that end
        // itself, it would not see end-of-file on its input. The copy made on descriptor 0 does
        // not carry the flag and stays open.
        if (pipe2(in, O_CLOEXEC) != 0) {
            reason = "pipe failed";
            return;
        }
        m_keyring_pid
            = spawn({ "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets" }, in[0], true);
        close(in[0]);
        [[maybe_unused]] auto w = write(in[1], kPassword, std::char_traits<char>::length(kPassword));
        // The daemon reads the password up to end-of-file, so closing this end completes the
        // unlock request.
        close(in[1]);
        if (m_keyring_pid <= 0 || !wait_for([&] { return secrets_owned(); })) {
            reason = "gnome-keyring-daemon did not take the Secret Service name";
            return;
        }
        // A separate wait, because owning the bus name does not yet mean that the default
        // collection exists and is open.
        if (!wait_for([&] { return !is_locked(); })) {
            reason = "the login collection did not unlock";
            return;
        }
        m_ready = true;
    }

    // A local static outside the session object, so why() can read the text without starting a
    // session. It stays empty until a step of the start fails.
    static std::string& instance_reason()
    {
        static std::string reason;
        return reason;
    }

    // Starts a program and returns its pid, or -1 on failure. A negative stdin_fd gives it
    // /dev/null as input, so it cannot read from the terminal of the test run.
    static pid_t spawn(std::vector<std::string> const& args, int stdin_fd, bool devnull_out)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdin_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (devnull_out) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        // Borrows the character data of args, which stays alive until the spawn call has returned.
        std::vector<char*> argv;
        for (auto const& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        // Looks the program up on the PATH unless the name contains a slash. Errors come back as
        // the return value, not through errno.
        int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    // Asks politely first: 100 polls of 20 ms give the process about 2 seconds to end. After that
    // it is killed, and the blocking waitpid collects it so that no zombie is left.
    static void stop(pid_t pid)
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    // Polls up to 250 times with 20 ms pauses, about 5 seconds plus the time spent in pred itself.
    template<typename Pred>
    static bool wait_for(Pred pred)
    {
        for (int i = 0; i < 250; ++i) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static bool secrets_owned() { return name_has_owner("org.freedesktop.secrets"); }

    // Puts the question to the bus daemon, which answers without starting a service of that name.
    // A failure counts as "no owner", so wait_for() simply tries again.
    static bool name_has_owner(char const* name)
    {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        g_object_unref(bus);
        g_clear_error(&error);
        if (!reply)
            return false;
        // Must be a gboolean, which is as wide as an int: g_variant_get writes that many bytes,
        // more than a C++ bool usually has.
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    // The caller owns the returned reference and must release it; null means that the service or
    // the alias could not be reached.
    static SecretCollection* default_collection()
    {
        GError* error = nullptr;
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
        if (!svc) {
            g_clear_error(&error);
            return nullptr;
        }
        SecretCollection* collection
            = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        g_object_unref(svc);
        g_clear_error(&error);
        return collection;
    }

    bool set_locked(bool locked)
    {
        auto* collection = default_collection();
        if (!collection)
            return false;
        GError* error = nullptr;
        // The list only borrows the collection: g_list_free releases the nodes, and the collection
        // is released on its own.
        GList* objects = g_list_append(nullptr, collection);
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        bool ok = svc && (locked ? secret_service_lock_sync(svc, objects, nullptr, nullptr, &error) : false);
        g_list_free(objects);
        g_object_unref(collection);
        if (svc)
            g_object_unref(svc);
        g_clear_error(&error);
        // Needs both libsecret's success and the daemon's own answer, as a tested lock must really
        // be in force before the test goes on.
        return ok && is_locked();
    }

    std::filesystem::path m_root;
    pid_t m_bus_pid { -1 };
    pid_t m_keyring_pid { -1 };
    bool m_ready { false };
};

}
