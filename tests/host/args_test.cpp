#include "host/args.hpp"
#include "host/state_registry.hpp"
#include "test_support/fake_app.hpp"

#include <gtest/gtest.h>

using namespace nuvra;
using host::Json;

namespace {

host::Call call_with(host::Payload payload, std::shared_ptr<host::ChannelHub> hub = nullptr)
{
    host::Call call;
    call.name = "dictation_start";
    call.payload = std::move(payload);
    call.channels = std::move(hub);
    call.responder = host::Responder([](host::Reply) {});
    return call;
}

}

TEST(ArgReader, ErrorTextsNameTheKeyCommandAndDetail)
{
    auto missing = call_with(Json::object());
    EXPECT_EQ(host::ArgReader(missing, "dictation_set_active").boolean("active").error(),
        "invalid args `active` for command `dictation_set_active`: command dictation_set_active missing required key active");

    auto bytes = call_with(host::Bytes { 1, 2 });
    EXPECT_EQ(host::ArgReader(bytes, "dictation_stop").string("captureId").error(),
        "invalid args `captureId` for command `dictation_stop`: command dictation_stop expected a value for key captureId but "
        "the IPC call used a bytes payload");

    auto wrong = call_with(Json { { "active", "yes" } });
    auto error = host::ArgReader(wrong, "dictation_set_active").boolean("active").error();
    EXPECT_TRUE(error.starts_with("invalid args `active` for command `dictation_set_active`: ")) << error;
}

TEST(ArgReader, OptionalMembersAcceptAbsentAndNull)
{
    for (auto payload : { Json::object(), Json { { "deviceId", nullptr } } }) {
        auto call = call_with(payload);
        EXPECT_EQ(host::ArgReader(call, "dictation_start").optional_string("deviceId").value(), std::nullopt);
    }
    auto given = call_with(Json { { "deviceId", "pulse:mic" } });
    EXPECT_EQ(host::ArgReader(given, "dictation_start").optional_string("deviceId").value(), "pulse:mic");
}

TEST(ArgReader, ChannelReferencesMustCarryThePrefixAndANumber)
{
    auto hub = std::make_shared<nuvra::testing::RecordingChannelHub>();
    for (char const* bad : { "7", "__CHANNEL__:", "__CHANNEL__:x1", "__CHANNEL__:1 " }) {
        auto call = call_with(Json { { "onPcm", bad } }, hub);
        EXPECT_EQ(host::ArgReader(call, "dictation_start").channel("onPcm").error(),
            std::string("invalid channel value `") + bad + "`, expected a string in the `__CHANNEL__:ID` format");
    }
    auto good = call_with(Json { { "onPcm", "__CHANNEL__:42" } }, hub);
    {
        auto channel = host::ArgReader(good, "dictation_start").channel("onPcm");
        ASSERT_TRUE(channel.has_value());
        EXPECT_TRUE(channel->send(Json { { "type", "stopped" } }));
        EXPECT_TRUE(channel->send(Json(1)));
    }
    auto messages = hub->messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].index, 0u);
    EXPECT_EQ(messages[1].index, 1u);
    EXPECT_EQ(messages[2].index, 2u);
    EXPECT_FALSE(messages[2].json.has_value()); // the end marker
    EXPECT_EQ(messages[0].channel, 42u);
}

TEST(Responder, AnswersExactlyOnceEvenWhenDropped)
{
    int answers = 0;
    {
        host::Responder r([&](host::Reply) { ++answers; });
        r.null();
        r.ok(Json(1));
    }
    std::optional<host::Reply> dropped;
    {
        host::Responder r([&](host::Reply reply) { dropped = std::move(reply); });
        host::Responder moved = std::move(r);
    }
    EXPECT_EQ(answers, 1);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(std::holds_alternative<host::ReplyError>(*dropped));
}

TEST(StateRegistry, ASecondRegistrationOfATypeIsRefusedWithItsName)
{
    struct Widget { };
    host::StateRegistry registry;
    ASSERT_TRUE(registry.manage(std::make_shared<Widget>()).has_value());
    auto again = registry.manage(std::make_shared<Widget>());
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().find("Widget"), std::string::npos);
    EXPECT_EQ(registry.size(), 1u);
}

TEST(Runtime, CommandThreadRunsJobsOneAtATimeInOrder)
{
    host::Runtime runtime;
    std::mutex m;
    std::vector<int> order;
    std::promise<void> done;
    for (int i = 0; i < 50; ++i)
        runtime.post_command([&, i] {
            std::lock_guard lock(m);
            order.push_back(i);
            if (i == 49)
                done.set_value();
        });
    done.get_future().wait();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(Runtime, BlockingJobsDoNotStarveEachOther)
{
    host::Runtime runtime;
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 8; ++i)
        waits.push_back(runtime.blocking([gate] { gate.wait(); }));
    auto quick = runtime.blocking([] { return 5; });
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(quick.get(), 5);
    release.set_value();
    for (auto& w : waits)
        w.wait();
}

TEST(Runtime, WorkPostedAfterShutdownIsDroppedNotCrashed)
{
    host::Runtime runtime;
    runtime.shutdown();
    bool ran = false;
    runtime.spawn([&] { ran = true; });
    runtime.post_command([&] { ran = true; });
    auto future = runtime.blocking([&] { ran = true; });
    // The dropped job breaks its promise, so a waiter wakes instead of hanging.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_THROW(future.get(), std::future_error);
    EXPECT_FALSE(ran);
}
