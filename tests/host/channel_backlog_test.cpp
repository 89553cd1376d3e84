#include "host/channel_backlog.hpp"

#include <gtest/gtest.h>

using nuvra::host::ChannelBacklog;
using Push = ChannelBacklog::Push;
using Kind = ChannelBacklog::Kind;

namespace {

std::string message(std::size_t bytes) { return std::string(bytes, 'x'); }

}

TEST(ChannelBacklog, SmallMessagesTravelInlineAndLargeOnesWaitToBeFetchedOnce)
{
    ChannelBacklog backlog;
    EXPECT_EQ(backlog.deliver(1, 7, 0, "\"a\""), Push::QueuedScheduleFlush);
    EXPECT_EQ(backlog.deliver(1, 7, 1, message(ChannelBacklog::kInlineMessageLimit + 1)), Push::Queued);
    EXPECT_EQ(backlog.end(1, 7, 2), Push::Queued);

    auto [entries, generation] = backlog.take_pending();
    EXPECT_EQ(generation, 1u);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kind, Kind::Inline);
    EXPECT_EQ(entries[0].json, "\"a\"");
    EXPECT_EQ(entries[1].kind, Kind::Fetch);
    EXPECT_TRUE(entries[1].json.empty());
    EXPECT_EQ(entries[2].kind, Kind::End);

    EXPECT_EQ(backlog.bytes_held(), ChannelBacklog::kInlineMessageLimit + 1);
    EXPECT_EQ(backlog.take_payload(7, 1)->size(), ChannelBacklog::kInlineMessageLimit + 1);
    EXPECT_FALSE(backlog.take_payload(7, 1));
    EXPECT_EQ(backlog.bytes_held(), 0u);

    // The next message after a flush asks for a flush again.
    EXPECT_EQ(backlog.deliver(1, 8, 0, "1"), Push::QueuedScheduleFlush);
}

TEST(ChannelBacklog, APageThatStopsDrainingStopsTheProducerWithoutAHoleInTheChannel)
{
    ChannelBacklog backlog(64 * 1024);
    auto const chunk = message(10 * 1024);
    std::uint64_t index = 0;
    while (backlog.deliver(1, 3, index, chunk) != Push::Refused)
        ++index;
    EXPECT_EQ(index, 6u);
    EXPECT_LE(backlog.bytes_held(), 64u * 1024);

    // Once refused, the channel stays refused even when room comes back: the page must not
    // receive a later message after a lost one as if nothing happened.
    for (std::uint64_t i = 0; i < index; ++i)
        ASSERT_TRUE(backlog.take_payload(3, i));
    EXPECT_EQ(backlog.bytes_held(), 0u);
    EXPECT_EQ(backlog.deliver(1, 3, index + 1, "1"), Push::Refused);

    // Other channels still flow, and the full channel's end marker still reaches the page
    // with the index it expected, so it can tell that messages were lost.
    EXPECT_NE(backlog.deliver(1, 4, 0, "1"), Push::Refused);
    EXPECT_NE(backlog.end(1, 3, index + 2), Push::Refused);
    auto [entries, generation] = backlog.take_pending();
    EXPECT_EQ(entries.back().kind, Kind::End);
    EXPECT_EQ(entries.back().index, index + 2);
}

TEST(ChannelBacklog, ANewPageDropsTheOldOnesTrafficAndRefusesItsLateSenders)
{
    ChannelBacklog backlog(32 * 1024);
    ASSERT_NE(backlog.deliver(1, 1, 0, message(20 * 1024)), Push::Refused);
    ASSERT_EQ(backlog.deliver(1, 1, 1, message(20 * 1024)), Push::Refused);

    backlog.next_generation();
    EXPECT_EQ(backlog.generation(), 2u);
    EXPECT_EQ(backlog.bytes_held(), 0u);
    EXPECT_FALSE(backlog.take_payload(1, 0));
    EXPECT_TRUE(backlog.take_pending().first.empty());

    EXPECT_EQ(backlog.deliver(1, 1, 2, "1"), Push::Refused);
    EXPECT_EQ(backlog.end(1, 1, 3), Push::Refused);
    // The new page's channel 1 is a different channel and starts with room.
    EXPECT_NE(backlog.deliver(2, 1, 0, message(20 * 1024)), Push::Refused);
}
