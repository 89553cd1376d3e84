#pragma once
// A FakeApp with every managed state and every command body registered, and a send that
// dispatches one call through the command table the way the page's invoke does.

#include "app/commands.hpp"
#include "app/dispatch.hpp"
#include "app/managed_states.hpp"
#include "test_support/fake_app.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nuvra::testing {

struct CommandTableFixture : ::testing::Test {
    FakeApp fake;
    std::shared_ptr<app::CommandDispatcher> dispatcher = app::CommandDispatcher::create();

    CommandTableFixture()
    {
        EXPECT_TRUE(app::register_managed_states(fake.states()).has_value());
        EXPECT_TRUE(app::register_command_bodies(*dispatcher).has_value());
    }

    // The answer as JSON; an error becomes {"error": <its value>}.
    app::Json send(std::string name, app::Json args = app::Json::object()) { return send_payload(std::move(name), std::move(args)); }

    // The same with any payload (raw bytes too) and request headers.
    app::Json send_payload(std::string name, host::Payload payload, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        CallProbe probe;
        auto call = probe.make(std::move(name), std::move(payload), std::make_shared<RecordingChannelHub>());
        for (auto& [key, value] : headers)
            call.headers.add(key, value);
        EXPECT_TRUE(dispatcher->dispatch_command(fake, std::move(call)));
        auto reply = probe.wait();
        if (!reply)
            return "<no reply>";
        if (auto const* ok = std::get_if<host::ReplyJson>(&*reply))
            return ok->value;
        if (auto const* error = std::get_if<host::ReplyError>(&*reply))
            return app::Json { { "error", error->value } };
        return "<bytes>";
    }
};

}
