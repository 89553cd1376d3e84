#pragma once
// What features and commands may ask of the running application. The host implements it;
// tests use host::testing::FakeApp (tests/host/fake_app.hpp). Any thread may call it.

#include "host/runtime.hpp"
#include "host/state_registry.hpp"
#include "support/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::host {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // $XDG_DATA_HOME/app.mynuvra.desktop (or the test's folder).
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;

    [[nodiscard]] virtual StateRegistry& states() = 0;
    template<typename T>
    [[nodiscard]] std::shared_ptr<T> state() { return states().get<T>(); }

    [[nodiscard]] virtual Runtime& runtime() = 0;

    // Runs fn on the main (GTK) thread, later.
    virtual void post_to_main(std::function<void()> fn) = 0;

    // Sends `payload` to the current page's listeners of `event` (window.__NUVRA_HOST__.listen),
    // later, from main; nothing happens when none listens.
    virtual void emit_to_page(std::string event, support::json::Json payload) = 0;

    // Whether the page is on screen: its window mapped and not minimised. A page off screen
    // draws nothing, so what only changes its picture can wait. Any thread; a host without a
    // window says it is.
    [[nodiscard]] virtual bool page_shown() const { return true; }

    // Whether the window with this label exists.
    [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
    // Asks the window to close as if the user had clicked its close button.
    virtual void request_close(std::string_view label) = 0;
    // Ends the process's event loop. With a code: the page asked for it; never held back.
    virtual void exit(std::optional<int> code) = 0;
};

}
