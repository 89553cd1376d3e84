// The Secret Service keyring against a real gnome-keyring in a private D-Bus session.

#include "platform/linux/keyring_libsecret.hpp"
#include "platform/keyring_session.hpp"
#include "test_support/skips.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace nuvra::platform::linux_keyring {
namespace {

using testing::SecretServiceSession;

// The tests share this service name and one default collection, so each uses accounts of its own
// and removes from that collection what it stored there.
constexpr std::string_view kService = "app.mynuvra.desktop.test";

// Each test gets a new keyring object but the same process-wide session, so the lock state carries
// over from one test to the next.
class SecretServiceKeyringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = SecretServiceSession::get();
        if (!session) {
            NUVRA_SKIP_ONLY_IF_ALLOWED("keyring", "no private Secret Service (gnome-keyring): " + SecretServiceSession::why());
        }
        ASSERT_FALSE(session->is_locked());
    }
    // Runs even after a failed assertion or a skipped SetUp, hence the null check. A test that
    // stopped between locking and unlocking would otherwise leave the collection locked and fail
    // the SetUp of the tests after it.
    void TearDown() override
    {
        if (session && session->is_locked()) {
            ASSERT_TRUE(session->unlock_default());
        }
    }

    SecretServiceSession* session { nullptr };
    SecretServiceKeyring keyring;
};

TEST_F(SecretServiceKeyringTest, StoresReplacesReadsAndRemoves)
{
    std::string const account = "https://api.example.test";
    auto missing = keyring.read(kService, account);
    // The result has two layers: the outer one says whether the lookup worked, the inner one
    // whether an item exists. A missing item is therefore a success holding an empty optional.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    // The spaces at both ends show that the stored token is not trimmed on the way in or out.
    ASSERT_TRUE(keyring.write(kService, account, "label", "  first token  ").has_value());
    auto first = keyring.read(kService, account);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->value_or("<none>"), "  first token  ");

    ASSERT_TRUE(keyring.write(kService, account, "label", "second").has_value());
    auto second = keyring.read(kService, account);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->value_or("<none>"), "second") << "a write replaces, it never adds a second item";

    ASSERT_TRUE(keyring.remove(kService, account).has_value());
    auto gone = keyring.read(kService, account);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(keyring.remove(kService, account).has_value()) << "removing a missing item succeeds";
}

TEST_F(SecretServiceKeyringTest, AccountsAreExactAndIndependent)
{
    // The two accounts differ only in the case of one letter. If they were folded together, the
    // second write would replace the first and the read of the lower-case one would give "upper".
    ASSERT_TRUE(keyring.write(kService, "https://a.example.test", "label", "lower").has_value());
    ASSERT_TRUE(keyring.write(kService, "https://A.example.test", "label", "upper").has_value());
    EXPECT_EQ(keyring.read(kService, "https://a.example.test")->value_or(""), "lower");
    EXPECT_EQ(keyring.read(kService, "https://A.example.test")->value_or(""), "upper");
    EXPECT_FALSE(keyring.read(kService, "https://a.example.test/")->has_value());
    EXPECT_FALSE(keyring.read("other.service", "https://a.example.test")->has_value());
    // Removing one account must leave its near twin in place, which the next read confirms.
    ASSERT_TRUE(keyring.remove(kService, "https://a.example.test").has_value());
    EXPECT_EQ(keyring.read(kService, "https://A.example.test")->value_or(""), "upper");
    ASSERT_TRUE(keyring.remove(kService, "https://A.example.test").has_value());
}

TEST_F(SecretServiceKeyringTest, ReturnsForeignBytesUnchanged)
{
    std::string const account = "https://raw.example.test";
    // The explicit length of 10 counts the tab as one byte and the last two escapes as one each.
    // 0xFF and 0xFE cannot occur in valid UTF-8, so a reader that validated or converted the text
    // would change or refuse the value.
    std::string const bytes = std::string("tab\there\xff\xfe", 10);
    ASSERT_TRUE(session->write_raw(std::string(kService), account, bytes));
    auto read = keyring.read(kService, account);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value_or(""), bytes);
    ASSERT_TRUE(keyring.remove(kService, account).has_value());
}

TEST_F(SecretServiceKeyringTest, LockedCollectionIsAccessDeniedNeverMissing)
{
    std::string const account = "https://locked.example.test";
    // The item is stored before locking, so a later "no item" answer could come only from the lock
    // being mistaken for absence.
    ASSERT_TRUE(keyring.write(kService, account, "label", "kept").has_value());
    ASSERT_TRUE(session->lock_default());

    auto read = keyring.read(kService, account);
    ASSERT_FALSE(read.has_value()) << "a locked item must not read as \"no item\"";
    EXPECT_EQ(read.error(), KeyringError::AccessDenied);
    auto write = keyring.write(kService, account, "label", "new");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), KeyringError::AccessDenied);
    auto remove = keyring.remove(kService, account);
    ASSERT_FALSE(remove.has_value()) << "a locked item must not be reported as removed";
    EXPECT_EQ(remove.error(), KeyringError::AccessDenied);

    ASSERT_TRUE(session->unlock_default());
    // Also shows that the refused write and remove left the stored value alone.
    EXPECT_EQ(keyring.read(kService, account)->value_or(""), "kept");
    ASSERT_TRUE(keyring.remove(kService, account).has_value());
}

TEST_F(SecretServiceKeyringTest, OnlyTheDefaultCollectionCounts)
{
    // The same attributes in a second keyring of the user: someone else's item.
    std::string const account = "https://twice.example.test";
    auto other = session->create_collection("other keyring");
    ASSERT_TRUE(other.has_value());
    // Goes in through the session helper, because the keyring under test has no parameter for
    // choosing a collection.
    ASSERT_TRUE(session->write_raw(std::string(kService), account, "elsewhere", other->c_str()));

    auto nothing = keyring.read(kService, account);
    ASSERT_TRUE(nothing.has_value()) << "not ambiguous: the other keyring is not looked at";
    EXPECT_FALSE(nothing->has_value());
    ASSERT_TRUE(keyring.write(kService, account, "label", "ours").has_value());
    auto ours = keyring.read(kService, account);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->value_or("<none>"), "ours");

    ASSERT_TRUE(keyring.remove(kService, account).has_value());
    EXPECT_FALSE(keyring.read(kService, account)->has_value());
    EXPECT_EQ(SecretServiceSession::count_in(*other, std::string(kService), account), 1) << "removal leaves the other keyring alone";
}

TEST_F(SecretServiceKeyringTest, AnUnlockPromptNobodyAnswersEndsAsLockedWithinTheLimit)
{
    std::string const account = "https://prompt.example.test";
    ASSERT_TRUE(keyring.write(kService, account, "label", "kept").has_value());
    // Has to live until the loop is done, since its destructor stops the processes that stand in
    // for the prompter.
    SecretServiceSession::SilentPrompter prompter;
    ASSERT_TRUE(prompter.ready()) << "python3-dbusmock could not stand in for the prompter";
    ASSERT_TRUE(session->lock_default());

    // A second keyring object with a 1.5 second limit. The bound of 20 seconds checked below is
    // loose on purpose of scheduling delays: it tells a call that returns from one that hangs, and
    // does not measure the limit itself.
    SecretServiceKeyring limited(std::chrono::milliseconds(1500));
    // The three operations run against the same locked item, and each must give up by itself with
    // nobody to answer.
    for (char const* what : { "read", "write", "remove" }) {
        SCOPED_TRACE(what);
        auto started = std::chrono::steady_clock::now();
        std::optional<KeyringError> error;
        if (what == std::string_view("read")) {
            auto r = limited.read(kService, account);
            ASSERT_FALSE(r.has_value()) << "a locked item must not read as present or missing";
            error = r.error();
        } else if (what == std::string_view("write")) {
            auto r = limited.write(kService, account, "label", "new");
            ASSERT_FALSE(r.has_value());
            error = r.error();
        } else {
            auto r = limited.remove(kService, account);
            ASSERT_FALSE(r.has_value());
            error = r.error();
        }
        EXPECT_EQ(error, KeyringError::AccessDenied);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the call returned";
    }
    ASSERT_TRUE(session->unlock_default());
    EXPECT_EQ(keyring.read(kService, account)->value_or(""), "kept");
    ASSERT_TRUE(keyring.remove(kService, account).has_value());
}

// Without a session bus the process-wide GLib connection cannot be replaced, so this case
// runs in a child copy of this program whose environment has no bus at all.
TEST(SecretServiceKeyringNoBus, EveryCallIsUnavailable)
{
    // The child takes this branch and returns before the spawning code, so it does not start a
    // child of its own. Its failed assertions reach the parent through the exit status.
    if (std::getenv("NUVRA_KEYRING_NO_BUS_CHILD")) {
        SecretServiceKeyring keyring;
        auto read = keyring.read(kService, "https://x.example.test");
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), KeyringError::Unavailable);
        auto write = keyring.write(kService, "https://x.example.test", "label", "token");
        ASSERT_FALSE(write.has_value());
        EXPECT_EQ(write.error(), KeyringError::Unavailable);
        auto remove = keyring.remove(kService, "https://x.example.test");
        ASSERT_FALSE(remove.has_value());
        EXPECT_EQ(remove.error(), KeyringError::Unavailable);
        return;
    }
    std::string filter = "--gtest_filter=SecretServiceKeyringNoBus.EveryCallIsUnavailable";
    // The environment is built from nothing instead of copied, so no address of a real session bus
    // can leak in. PATH is the one variable carried over.
    std::vector<std::string> env_text { "NUVRA_KEYRING_NO_BUS_CHILD=1",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/nuvra-no-bus", "HOME=/nonexistent" };
    if (char const* path = std::getenv("PATH"))
        env_text.push_back(std::string("PATH=") + path);
    // Holds pointers into env_text, so it is filled only after the last push_back there; a
    // reallocation would leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Resolved while the new process still runs this program's image, so it starts the same binary
    // whatever the working directory or argv[0] is.
    std::string self = "/proc/self/exe";
    char* argv[] = { self.data(), filter.data(), nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discards the child's standard output, so that its test report does not mix with the
    // parent's. Standard error is left as it is.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to read, so a crash is caught here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
}

}
}
