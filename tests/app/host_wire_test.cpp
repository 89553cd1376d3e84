// What the host sends the page besides replies, held against what the page's map declares:
// the events some code emits, and the messages of a command's channel.
#include "app/host_events.hpp"
#include "audio_v3/dictation/capture_event.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace nuvra;

// Each emit records its event as the program starts: what some code of the application sends
// is listed, with the payload type it is sent with, and everything listed is sent.
TEST(HostEvents, EveryEmittedEventIsListedWithItsPayload)
{
    std::set<std::string> emitted;
    for (auto const& event : host::emitted_events()) {
        emitted.insert(std::string(event.name));
        bool listed = false;
        for (auto const& decl : app::kHostEvents)
            if (decl.name == event.name) {
                listed = true;
                EXPECT_EQ(decl.payload, event.payload) << event.name << " is sent with another payload than the list's";
            }
        EXPECT_TRUE(listed) << event.name << " is sent but not in app::kHostEvents";
    }
    for (auto const& decl : app::kHostEvents)
        EXPECT_TRUE(emitted.contains(std::string(decl.name))) << decl.name << " is listed but nothing sends it";
}

// Dictation's messages are written as text for speed: each of them has "type" and only members
// that DictationMessage declares, with the declared kind of value.
TEST(ChannelMessages, DictationMessagesHaveTheDeclaredMembers)
{
    using namespace audio_v3::dictation;
    using support::wire::Kind;
    auto const& shape = support::wire::ShapeOf<DictationMessage>::value;
    std::vector<float> const samples { 0.25f, -0.5f, std::numeric_limits<float>::infinity() };
    for (auto const& message : { support::json::Json::parse(pcm_message(samples, 48000)), error_message(CaptureError::WorkerFailed),
             stopped_message() }) {
        ASSERT_TRUE(message.is_object()) << message.dump();
        EXPECT_TRUE(message.contains("type")) << message.dump();
        for (auto const& [key, value] : message.items()) {
            auto field = std::ranges::find_if(shape.fields, [&](auto const& f) { return f.name == key; });
            ASSERT_NE(field, shape.fields.end()) << key << " is not declared: " << message.dump();
            auto const* type = field->omitted_when_absent ? field->type->element : field->type;
            if (value.is_null()) {
                EXPECT_EQ(type->kind, Kind::Nullable) << key;
                continue;
            }
            if (type->kind == Kind::Nullable)
                type = type->element;
            Kind const kind = value.is_string() ? Kind::Text : value.is_number() ? Kind::Number
                : value.is_array()                                               ? Kind::List
                                                                                 : Kind::Record;
            EXPECT_EQ(type->kind, kind) << key;
        }
    }
}
