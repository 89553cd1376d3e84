#pragma once
// A fresh directory under the system temp folder, removed with everything in it at scope end.

#include <filesystem>
#include <string_view>

namespace nuvra::testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "nuvra-test");
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had_old { false };
};

}
