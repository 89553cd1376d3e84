#pragma once
// Managed state: at most one value per type, registered at start-up and living for the
// whole process. Lookups hand out shared references; each value guards its own content.

#include <cxxabi.h>
#include <expected>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace nuvra::host {

template<typename T>
std::string type_name()
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(T).name();
    std::free(demangled);
    return name;
}

class StateRegistry {
public:
    // Registering a type twice is a programming error reported to the caller, which stops
    // start-up with this text.
    template<typename T>
    [[nodiscard]] std::expected<void, std::string> manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_values.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(value));
        if (!inserted)
            return std::unexpected(fmt::format("state for type '{}' is already being managed", type_name<T>()));
        return {};
    }

    template<typename T>
    [[nodiscard]] std::shared_ptr<T> get() const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        return it == m_values.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    [[nodiscard]] std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_values.size();
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

}
