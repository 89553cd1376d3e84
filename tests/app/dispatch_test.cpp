/*
 * Sends calls through a CommandDispatcher against a FakeApp and checks the reply and, where it
 * matters, the thread the body ran on. In most tests capture gives a row a body that reports what
 * it read through CommandArgs, send dispatches one call and waits, and value_of or error_of turns
 * the reply into something comparable. A row accepts one body, so a test registers it before
 * sending and cannot replace the two set by the fixture. Each test gets a new fixture, but the
 * cases of a table share its dispatcher and states and run in order.
 */
#include "app/dispatch.hpp"
#include "app/managed_states.hpp"
#include "legacy_recording/native_capture.hpp"
#include "legacy_recording/store.hpp"
#include "published_commands.hpp"
#include "test_support/fake_app.hpp"

#include <gtest/gtest.h>
#include <future>
#include <thread>

using namespace nuvra;
using app::CommandArgs;
using app::Json;
using app::Outcome;

namespace {

// A FakeApp with the ten states and a dispatcher whose sync rows use the command thread.
struct Dispatch : ::testing::Test {
    nuvra::testing::FakeApp fake;
    std::shared_ptr<app::CommandDispatcher> dispatcher = app::CommandDispatcher::create();
    // Handed to every call that send makes, so that rows with a channel parameter can be sent the
    // same way as the others.
    std::shared_ptr<nuvra::testing::RecordingChannelHub> hub = std::make_shared<nuvra::testing::RecordingChannelHub>();

    // Two rows keep their real bodies; the tests give the others bodies of their own.
    Dispatch()
    {
        // Assertions that return early cannot be used in a constructor, so these only record a
        // failure and the test body still runs.
        EXPECT_TRUE(app::register_managed_states(fake.states()).has_value());
        // From here on these two rows refuse a second body, so capture must not be used on them.
        EXPECT_TRUE(dispatcher->register_defined_body("dictation_set_active").has_value());
        EXPECT_TRUE(dispatcher->register_defined_body("get_install_location_status").has_value());
    }

    // When handled is false there is no reply to look at. When it is true, an empty reply means
    // that the wait ended without an answer.
    struct Sent {
        bool handled;
        std::optional<host::Reply> reply;
    };

    // Blocks the test thread until the call is answered, so whatever a body wrote before answering
    // can be read as soon as this returns.
    Sent send(std::string name, host::Payload payload, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        nuvra::testing::CallProbe probe;
        auto call = probe.make(std::move(name), std::move(payload), hub);
        for (auto& [k, v] : headers)
            call.headers.add(k, v);
        bool handled = dispatcher->dispatch_command(fake, std::move(call));
        // A name the dispatcher does not know is left unanswered, so waiting on the probe here
        // would be waiting for a reply that nobody sends.
        if (!handled)
            return { false, std::nullopt };
        return { true, probe.wait() };
    }

    // The error text of a reply (fails the test when the reply is not an error string).
    static std::string error_of(Sent const& sent)
    {
        // A function that returns a value cannot use the ASSERT macros, so a failure is recorded
        // and a marker text is returned. The marker then fails the caller's comparison and shows
        // in its output what kind of reply came instead.
        EXPECT_TRUE(sent.handled);
        if (!sent.reply)
            return "<no reply>";
        auto const* error = std::get_if<host::ReplyError>(&*sent.reply);
        if (!error || !error->value.is_string())
            return "<not an error string>";
        return error->value.get<std::string>();
    }
    // Folds the reply kinds into one JSON value so that a table can hold answers and errors in a
    // single column. Bytes become a fixed marker without their content; a test that cares about
    // the bytes reads the reply itself.
    static Json value_of(Sent const& sent)
    {
        EXPECT_TRUE(sent.handled);
        if (!sent.reply)
            return "<no reply>";
        if (auto const* ok = std::get_if<host::ReplyJson>(&*sent.reply))
            return ok->value;
        if (auto const* error = std::get_if<host::ReplyError>(&*sent.reply))
            return Json { { "error", error->value } };
        return "<bytes>";
    }

    bool flag() { return fake.state<app::DictationCaptureManager>()->dictation_active.load(); }

    // Registers a body that records what it read, using `read`, and answers that.
    void capture(std::string_view name, std::function<Json(CommandArgs&)> read)
    {
        // A failed assertion returns from capture, not from the calling test. The reader is copied
        // into the body, but locals it holds by reference must live until the reply has arrived,
        // which send ensures by waiting. Naming CommandBody picks the body that answers by
        // returning, as opposed to a DeferredBody.
        ASSERT_TRUE(dispatcher->register_command_body(name, app::CommandBody([read](CommandArgs& args) -> Outcome {
                                  return read(args);
                              }))
                        .has_value());
    }
};

// Declared ahead because valid_value and valid_record call each other for nested records.
Json valid_record(support::wire::Shape const& shape);

// A value that a record member of this type accepts (lists and tuples are never read).
Json valid_value(support::wire::Type const& type)
{
    using support::wire::Kind;
    // A nullable member gets a value of its inner type rather than null, so that type is exercised
    // too; a record that contained itself would therefore recurse without end. The number 3 suits
    // members that want a non-negative integer, and the bytes 0 and 255 are the two ends of the u8
    // range.
    switch (type.kind) {
    case Kind::Text: return "x";
    case Kind::Bool: return true;
    case Kind::Number: return 3;
    case Kind::Bytes: return Json::array({ 0, 255 });
    case Kind::Nullable: return valid_value(*type.element);
    case Kind::Record: return valid_record(*type.record);
    case Kind::List:
    case Kind::Tuple:
    case Kind::Null: break;
    }
    return nullptr;
}

// A payload that every parameter of the row accepts.
Json valid_record(support::wire::Shape const& shape)
{
    // Fills in every declared field, optional ones included. A body that gets the record back with
    // its absent members written as null thus sees the same object that was sent.
    Json out = Json::object();
    for (auto const& field : shape.fields)
        out[field.name] = valid_value(*field.type);
    return out;
}

}

namespace {

// The record a row's parameter reads, by its name.
support::wire::Shape const* record_named(std::string_view name)
{
    // Takes the first parameter that reads a record of this name, whichever row it belongs to. The
    // name must come without the trailing question mark; an unknown one gives null, which the
    // caller asserts against.
    for (auto const& row : app::command_rows())
        for (auto const& param : row.params)
            if (param.record && param.record->shape->name == name)
                return param.record->shape;
    return nullptr;
}

// Whether the state the body got under `key` is the app's instance of the named type.
bool is_managed_instance(CommandArgs& args, host::AppHandle& app, std::string_view key, std::string_view type)
{
    // The argument is a null pointer that only carries the type T and is not dereferenced.
    // Identity is compared, so a second instance of the right type would not pass.
    auto same = [&]<typename T>(T*) { return args.shared_state<T>(key) == app.state<T>(); };
    // The notation gives the type as text, so each managed type needs its own line here. A type
    // without one falls through to false and fails the test for every command that takes it.
    if (type == "NativeCaptureManager") return same(static_cast<app::NativeCaptureManager*>(nullptr));
    if (type == "RecordingPowerManager") return same(static_cast<app::RecordingPowerManager*>(nullptr));
    if (type == "NativeRecordingSyncConfigManager") return same(static_cast<app::NativeRecordingSyncConfigManager*>(nullptr));
    if (type == "NativeRecordingSyncWorkerManager") return same(static_cast<app::NativeRecordingSyncWorkerManager*>(nullptr));
    if (type == "V3ClipRecorderManager") return same(static_cast<app::V3ClipRecorderManager*>(nullptr));
    if (type == "V3RecorderManager") return same(static_cast<app::V3RecorderManager*>(nullptr));
    if (type == "DictationCaptureManager") return same(static_cast<app::DictationCaptureManager*>(nullptr));
    if (type == "ConfigManager") return same(static_cast<app::ConfigManager*>(nullptr));
    if (type == "DeliveryWorkerManager") return same(static_cast<app::DeliveryWorkerManager*>(nullptr));
    if (type == "ServerDisavowal") return same(static_cast<app::ServerDisavowal*>(nullptr));
    return false;
}

}

// The payload is written from each row's notation, the body reads what it says through
// CommandArgs and reports what it got: a dispatcher that reads other keys, kinds or order
// cannot pass.
TEST_F(Dispatch, EveryPublishedCommandReachesItsBodyWithItsArgumentsOnItsThread)
{
    // A task posted to the command thread reports its id, and waiting on the future makes sure
    // that it is known before the first command is sent.
    std::thread::id command_thread;
    {
        std::promise<std::thread::id> id;
        fake.runtime().post_command([&id] { id.set_value(std::this_thread::get_id()); });
        command_thread = id.get_future().get();
    }
    // For each command one pass over the notation builds the payload and the list of expected
    // readings side by side. For captureId:text the payload gets captureId set to captureId-value,
    // and the same text is appended to expected.
    for (auto const& command : nuvra::testing::published_commands()) {
        SCOPED_TRACE(std::string(command.name));
        host::Payload payload = Json::object();
        std::vector<std::pair<std::string, std::string>> headers;
        Json expected = Json::array();
        for (std::string_view p : command.params) {
            auto colon = p.find(':');
            // A separator that is missing gives npos, the largest value, so the minimum picks the
            // one that is there. For power=RecordingPowerManager the key is power; for app, with
            // neither separator, it is the whole text.
            auto key = std::string(p.substr(0, std::min(colon, p.find('='))));
            std::string type(colon == std::string_view::npos ? std::string_view() : p.substr(colon + 1));
            bool optional = type.ends_with('?');
            // Optional parameters are filled in like required ones, so this loop covers them as
            // present; other tests cover them absent or null.
            if (optional)
                type.pop_back();
            // Throws when the payload already holds bytes. A raw parameter replaces the JSON
            // object below, so it has to be the last parameter of its row.
            auto& object = std::get<Json>(payload);
            // Injected parameters add nothing to the payload. The true stands for the identity
            // check that the body makes on the app or the state it was given.
            if (p == "app" || p.find('=') != std::string_view::npos) {
                expected.push_back(true);
            } else if (p == "raw") {
                payload = host::Bytes { '%', 'P', 'D', 'F', '-' };
                headers.emplace_back("x-export-filename", "nuvra-a.pdf");
                expected.push_back("nuvra-a.pdf");
            } else if (type == "channel") {
                // The channel travels as text with its id after the prefix, and the body is
                // expected to read back the number 9.
                object[key] = "__CHANNEL__:9";
                expected.push_back(9);
            } else if (type == "text") {
                object[key] = key + "-value";
                expected.push_back(key + "-value");
            } else if (type == "bool") {
                object[key] = true;
                expected.push_back(true);
            } else {
                auto const* shape = record_named(type);
                ASSERT_NE(shape, nullptr) << type;
                object[key] = valid_record(*shape);
                // A required record must come back whole, while for an optional one the body
                // reports only that it was present.
                expected.push_back(optional ? Json(true) : object[key]);
            }
        }
        // Rows with a real body from the fixture cannot take a recording one, so for them the test
        // checks only that the call is accepted.
        if (dispatcher->has_body(command.name)) {
            EXPECT_TRUE(send(std::string(command.name), payload, headers).handled);
            continue;
        }
        std::thread::id ran_on;
        // Holds ran_on and command by reference. Both outlive the body's run, because the send
        // below waits for the reply before this iteration ends.
        capture(command.name, [&](CommandArgs& args) {
            ran_on = std::this_thread::get_id();
            // Reads each parameter with the accessor of its kind, in notation order. A wrong key,
            // kind or instance changes an element of this list or turns the reply into an error,
            // and either one differs from expected.
            Json seen = Json::array();
            for (std::string_view p : command.params) {
                auto colon = p.find(':');
                auto eq = p.find('=');
                std::string_view key = p.substr(0, std::min(colon, eq));
                std::string_view type = colon == std::string_view::npos ? std::string_view() : p.substr(colon + 1);
                if (p == "app")
                    seen.push_back(&args.app() == &fake);
                else if (eq != std::string_view::npos)
                    seen.push_back(is_managed_instance(args, fake, key, p.substr(eq + 1)));
                else if (p == "raw")
                    seen.push_back(args.take_raw_request().filename);
                else if (type == "channel")
                    seen.push_back(args.take_channel(key).id());
                else if (type == "text")
                    seen.push_back(args.text(key));
                else if (type == "text?")
                    seen.push_back(args.optional_text(key).value_or("none"));
                else if (type == "bool")
                    seen.push_back(args.boolean(key));
                else if (type.ends_with('?'))
                    seen.push_back(args.record_json(key).has_value());
                else
                    seen.push_back(*args.record_json(key));
            }
            return seen;
        });
        EXPECT_EQ(value_of(send(std::string(command.name), payload, headers)), expected);
        if (command.async)
            EXPECT_NE(ran_on, command_thread) << "a task of the runtime, not the command thread";
        else
            EXPECT_EQ(ran_on, command_thread) << "synchronous: on the command thread";
        // Holds for both modes: no body may run inside dispatch_command on the caller's own
        // thread.
        EXPECT_NE(ran_on, std::this_thread::get_id());
    }
}

TEST_F(Dispatch, UnmatchedNamesAreLeftToTheHost)
{
    nuvra::testing::CallProbe probe;
    auto call = probe.make("dictation_stop ", Json::object());
    // The call is still used after the move, because for an unmatched name the dispatcher must
    // leave it as it was. The name and the responder are needed below, where the test plays the
    // host's part and answers.
    EXPECT_FALSE(dispatcher->dispatch_command(fake, std::move(call)));
    EXPECT_FALSE(call.responder.answered()); // untouched: the host answers it
    call.responder.error(Json(app::not_found_text(call.name)));
    auto reply = probe.wait();
    ASSERT_TRUE(reply.has_value());
    // The two blanks are intended: one is the trailing blank of the name that was sent, the other
    // belongs to the message.
    EXPECT_EQ(std::get<host::ReplyError>(*reply).value, "Command dictation_stop  not found");
}

TEST_F(Dispatch, DictationSetActiveStoresTheFlagAndFailsOnlyOnItsArgument)
{
    struct Case {
        char const* why;
        host::Payload payload;
        std::optional<std::string> error_prefix; // nullopt: answers null
        bool flag_after;
    };
    // The cases share one flag and depend on their order. It starts false, the case named true
    // sets it, the bad call after that must leave it set, and the last case clears it. An expected
    // error is compared as a prefix, so some rows leave the end of the text open.
    std::vector<Case> table {
        { "empty object", Json::object(),
            "invalid args `active` for command `dictation_set_active`: command dictation_set_active missing required key active",
            false },
        { "string instead of boolean", Json { { "active", "true" } }, "invalid args `active` for command `dictation_set_active`: ",
            false },
        { "null", Json { { "active", nullptr } }, "invalid args `active` for command `dictation_set_active`: ", false },
        { "bytes", host::Bytes { 1 },
            "invalid args `active` for command `dictation_set_active`: command dictation_set_active expected a value for "
            "key active but the IPC call used a bytes payload",
            false },
        { "true", Json { { "active", true }, { "extra", 1 } }, std::nullopt, true },
        { "a bad call keeps the flag set", Json { { "active", 1 } }, "invalid args `active`", true },
        { "false", Json { { "active", false } }, std::nullopt, false },
    };
    for (auto const& c : table) {
        SCOPED_TRACE(c.why);
        auto sent = send("dictation_set_active", c.payload);
        if (c.error_prefix)
            EXPECT_TRUE(error_of(sent).starts_with(*c.error_prefix)) << error_of(sent);
        else
            EXPECT_EQ(value_of(sent), Json(nullptr));
        EXPECT_EQ(flag(), c.flag_after);
    }
}

TEST_F(Dispatch, ParametersAreReadInOrderAndTheFirstFailureWins)
{
    // This body does not read captureId, yet the table expects errors about it. The dispatcher
    // therefore checks the arguments against the row itself, whatever the body goes on to read.
    capture("dictation_start", [](CommandArgs& args) {
        return Json { { "device", args.optional_text("deviceId").value_or("default") },
            { "channel", args.take_channel("onPcm").id() } };
    });
    capture("dictation_stop", [](CommandArgs& args) { return Json(args.text("captureId")); });

    struct Case {
        char const* why;
        char const* command;
        host::Payload payload;
        Json expected; // a value, or {"error": text}
    };
    auto err = [](std::string text) { return Json { { "error", text } }; };
    // The first case has two faults, a missing captureId and a numeric onPcm, and must report only
    // captureId, since parameters are checked in row order. Channel text without the prefix is the
    // one failure here whose message lacks the usual wrapper naming parameter and command. A null
    // payload behaves like an object without members.
    std::vector<Case> table {
        { "captureId missing is reported before a bad channel", "dictation_start", Json { { "onPcm", 5 } },
            err("invalid args `captureId` for command `dictation_start`: command dictation_start missing required key captureId") },
        { "captureId of the wrong type", "dictation_start", Json { { "captureId", 1 } },
            err("invalid args `captureId` for command `dictation_start`: invalid type: integer, expected a string") },
        { "deviceId of the wrong type before the channel", "dictation_start", Json { { "captureId", "c" }, { "deviceId", 3 } },
            err("invalid args `deviceId` for command `dictation_start`: invalid type: integer, expected a string") },
        { "channel missing", "dictation_start", Json { { "captureId", "c" } },
            err("invalid args `onPcm` for command `dictation_start`: command dictation_start missing required key onPcm") },
        { "channel not text", "dictation_start", Json { { "captureId", "c" }, { "onPcm", 5 } },
            err("invalid args `onPcm` for command `dictation_start`: invalid type: integer, expected a string") },
        { "channel text without the prefix is not wrapped", "dictation_start", Json { { "captureId", "c" }, { "onPcm", "x" } },
            err("invalid channel value `x`, expected a string in the `__CHANNEL__:ID` format") },
        { "deviceId absent", "dictation_start", Json { { "captureId", "c" }, { "onPcm", "__CHANNEL__:4" } },
            Json { { "device", "default" }, { "channel", 4 } } },
        { "deviceId null reads as absent", "dictation_start",
            Json { { "captureId", "c" }, { "deviceId", nullptr }, { "onPcm", "__CHANNEL__:4" } },
            Json { { "device", "default" }, { "channel", 4 } } },
        { "deviceId given", "dictation_start",
            Json { { "captureId", "c" }, { "deviceId", "pulse:mic" }, { "onPcm", "__CHANNEL__:4" } },
            Json { { "device", "pulse:mic" }, { "channel", 4 } } },
        { "bytes to dictation_stop", "dictation_stop", host::Bytes { 1, 2 },
            err("invalid args `captureId` for command `dictation_stop`: command dictation_stop expected a value for key "
                "captureId but the IPC call used a bytes payload") },
        { "no argument object at all", "dictation_stop", Json(nullptr),
            err("invalid args `captureId` for command `dictation_stop`: command dictation_stop missing required key captureId") },
    };
    for (auto const& c : table) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(value_of(send(c.command, c.payload)), c.expected);
    }
}

TEST_F(Dispatch, CommandsWithoutPayloadParametersIgnoreThePayload)
{
    capture("recording_audio_storage_prepare", [](CommandArgs&) { return Json(nullptr); });
    // One payload is of the wrong kind and one has a member nobody asked for. Neither may cause an
    // error, because these rows have no parameter that would look at the payload.
    for (host::Payload payload : { host::Payload(host::Bytes { 9, 9 }), host::Payload(Json { { "stray", 1 } }) }) {
        EXPECT_EQ(value_of(send("recording_audio_storage_prepare", payload)), Json(nullptr));
        auto status = value_of(send("get_install_location_status", payload));
        ASSERT_TRUE(status.is_object()) << status.dump();
        std::vector<std::string> keys;
        for (auto const& [k, v] : status.items())
            keys.push_back(k);
        // Comparing vectors checks the order of the members as well as their names, so moving one
        // in the reply fails this test.
        EXPECT_EQ(keys, (std::vector<std::string> { "isSupported", "isDebugBuild", "platform", "currentExe", "appPath", "reasonCodes" }));
    }
}

TEST_F(Dispatch, RecordMembersAreReadStrictly)
{
    // These bodies read the typed struct rather than the JSON, so the table also shows that each
    // member lands in the right field.
    capture("audio_v3_recorder_start", [](CommandArgs& args) {
        auto const& options = args.record<audio_v3::recording::V3RecorderStartOptions>("options");
        return Json { { "id", options.recording_id }, { "device", options.device_id.value_or("none") } };
    });
    capture("audio_v3_recorder_read_segment", [](CommandArgs& args) {
        return Json(args.record<audio_v3::recording::V3SegmentReadOptions>("options").segment_index);
    });
    capture("recording_audio_storage_put_segment", [](CommandArgs& args) {
        return Json(args.record<legacy_recording::store::StoredAudioSegment>("segment").bytes.size());
    });
    capture("recording_native_capture_start", [](CommandArgs& args) {
        // The pointer is null both when the member is absent and when it is null. An empty object
        // still gives a record, with its own optional members unset.
        auto const* options = args.optional_record<legacy_recording::NativeCaptureStartOptions>("options");
        if (!options)
            return Json("no options");
        return Json { { "device", options->device_id.has_value() }, { "storage", options->storage.has_value() } };
    });

    auto err = [](std::string key, std::string command, std::string detail) {
        return Json { { "error", "invalid args `" + key + "` for command `" + command + "`: " + detail } };
    };
    // A segment that passes every check. Each segment case alters one member of a copy, so the
    // expected error can come only from that member.
    Json segment = {
        { "id", "ab:000001" },
        { "sessionUuid", "s" },
        { "recordingUuid", "ab" },
        { "segment_index", 1 },
        { "byte_size", 2 },
        { "duration_ms", 0 },
        { "checksum_sha256", "00" },
        { "bytes", { 0, 255 } },
        { "createdAt", "t" },
    };
    auto segment_with = [&](char const* key, Json value) {
        Json s = segment;
        // A discarded value marks the member for removal. Null could not serve as the marker,
        // because it is a value that a member can really be sent with.
        if (value.is_discarded())
            s.erase(key);
        else
            s[key] = value;
        return Json { { "segment", s } };
    };
    // The index is passed as JSON to keep its type: 2 and 2.0 are equal as numbers, but the second
    // stays a float and must be refused.
    auto read = [](Json index) { return Json { { "options", { { "recording_id", "r" }, { "segment_index", index } } } }; };
    char const* rs = "audio_v3_recorder_read_segment";
    char const* ps = "recording_audio_storage_put_segment";

    struct Case {
        char const* why;
        char const* command;
        Json payload;
        Json expected;
    };
    // An error inside a record is reported under the parameter's key, with the member named in the
    // detail; for the bytes 1, 256 the detail also gives index 1, the place of the first bad byte.
    // The index 2^53, which is 9007199254740992, must come back exact. A member missing from the
    // nested storage record is reported under options as well.
    std::vector<Case> table {
        { "optional member absent", "audio_v3_recorder_start", Json { { "options", { { "recording_id", "r1" } } } },
            Json { { "id", "r1" }, { "device", "none" } } },
        { "undeclared members ignored", "audio_v3_recorder_start",
            Json { { "options", { { "recording_id", "r1" }, { "device_id", "d" }, { "other", 1 } } }, { "more", 2 } },
            Json { { "id", "r1" }, { "device", "d" } } },
        { "required member missing names the record key", "audio_v3_recorder_start", Json { { "options", { { "device_id", "d" } } } },
            err("options", "audio_v3_recorder_start", "missing field `recording_id`") },
        { "record of the wrong type", "audio_v3_recorder_start", Json { { "options", 5 } },
            err("options", "audio_v3_recorder_start", "invalid type: integer, expected struct V3RecorderStartOptions") },
        { "record null", "audio_v3_recorder_start", Json { { "options", nullptr } },
            err("options", "audio_v3_recorder_start", "invalid type: null, expected struct V3RecorderStartOptions") },
        { "index 0", rs, read(0), Json(0) },
        { "index 2^53", rs, read(Json(std::uint64_t { 1 } << 53)), Json(std::uint64_t { 1 } << 53) },
        { "index -1", rs, read(-1), err("options", rs, "invalid value: integer `-1`, expected a non-negative integer for field `segment_index`") },
        { "index 1.5", rs, read(1.5), err("options", rs, "invalid type: floating point number, expected a non-negative integer for field `segment_index`") },
        { "index 2.0 is still a float", rs, read(2.0), err("options", rs, "invalid type: floating point number, expected a non-negative integer for field `segment_index`") },
        { "index as text", rs, read("1"), err("options", rs, "invalid type: string, expected a non-negative integer for field `segment_index`") },
        { "bytes valid", ps, segment_with("bytes", { 0, 255 }), Json(2) },
        { "bytes empty", ps, segment_with("bytes", Json::array()), Json(0) },
        { "byte 256", ps, segment_with("bytes", { 1, 256 }), err("segment", ps, "invalid value: integer `256`, expected u8 at index 1 of field `bytes`") },
        { "byte -1", ps, segment_with("bytes", { -1 }), err("segment", ps, "invalid value: integer `-1`, expected a non-negative integer at index 0 of field `bytes`") },
        { "byte 1.5", ps, segment_with("bytes", { 1.5 }), err("segment", ps, "invalid type: floating point number, expected a non-negative integer at index 0 of field `bytes`") },
        { "bytes missing", ps, segment_with("bytes", Json(Json::value_t::discarded)), err("segment", ps, "missing field `bytes`") },
        { "byte_size negative", ps, segment_with("byte_size", -2), err("segment", ps, "invalid value: integer `-2`, expected a non-negative integer for field `byte_size`") },
        { "duration fractional", ps, segment_with("duration_ms", 0.5), err("segment", ps, "invalid type: floating point number, expected a non-negative integer for field `duration_ms`") },
        { "options absent", "recording_native_capture_start", Json::object(), Json("no options") },
        { "options null", "recording_native_capture_start", Json { { "options", nullptr } }, Json("no options") },
        { "options empty", "recording_native_capture_start", Json { { "options", Json::object() } },
            Json { { "device", false }, { "storage", false } } },
        { "storage lacking a member", "recording_native_capture_start",
            Json { { "options", { { "storage", { { "session_uuid", "s" }, { "recording_uuid", "r" } } } } } },
            err("options", "recording_native_capture_start", "missing field `owner_client_id`") },
        { "storage complete", "recording_native_capture_start",
            Json { { "options", { { "storage", { { "session_uuid", "s" }, { "recording_uuid", "r" }, { "owner_client_id", "o" } } } } } },
            Json { { "device", false }, { "storage", true } } },
    };
    for (auto const& c : table) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(value_of(send(c.command, c.payload)), c.expected);
    }
    // No argument object at all: the optional record is none.
    EXPECT_EQ(value_of(send("recording_native_capture_start", Json(nullptr))), Json("no options"));
}

TEST_F(Dispatch, StoredRecordingIsNormalizedInDeclarationOrderWithNulls)
{
    // Answers with the record as the dispatcher normalized it, so the reply shows which members
    // were kept, dropped or added.
    capture("recording_audio_storage_put_recording", [](CommandArgs& args) { return *args.record_json("recording"); });
    // The members are out of declaration order on purpose. One is unknown, captureClosedAt is an
    // explicit null, and stopRequestedAt and stopManifestDeclaredAt are left out.
    Json recording = {
        { "lastError", "" },
        { "status", "active" },
        { "id", "ab" },
        { "sessionUuid", "s" },
        { "recordingUuid", "ab" },
        { "ownerClientId", "o" },
        { "createdAt", "c" },
        { "updatedAt", "u" },
        { "lastHeartbeatAt", "h" },
        { "expectedSegmentCount", 4 },
        { "unknown", true },
        { "captureClosedAt", nullptr },
    };
    auto value = value_of(send("recording_audio_storage_put_recording", Json { { "recording", recording } }));
    // Comparing the dumped text pins down the member order too. The unknown member is gone, the
    // two absent ones appear as null just like the explicit null, and the empty lastError stays an
    // empty string.
    EXPECT_EQ(value.dump(),
        R"({"id":"ab","sessionUuid":"s","recordingUuid":"ab","ownerClientId":"o","status":"active","createdAt":"c",)"
        R"("updatedAt":"u","lastHeartbeatAt":"h","lastError":"","stopRequestedAt":null,"captureClosedAt":null,)"
        R"("expectedSegmentCount":4,"stopManifestDeclaredAt":null})");
    // Normalizing also validates: the same record with a negative count is refused instead of
    // being passed on.
    recording["expectedSegmentCount"] = -1;
    EXPECT_EQ(value_of(send("recording_audio_storage_put_recording", Json { { "recording", recording } })),
        (Json { { "error",
            "invalid args `recording` for command `recording_audio_storage_put_recording`: invalid value: integer `-1`, "
            "expected a non-negative integer for field `expectedSegmentCount`" } }));
}

TEST_F(Dispatch, RawRequestChecksComeBeforeTheBody)
{
    capture("save_export_document", [](CommandArgs& args) {
        auto raw = args.take_raw_request();
        return Json { { "name", raw.filename }, { "size", raw.body.size() } };
    });
    host::Bytes pdf { '%', 'P', 'D', 'F', '-' };
    struct Case {
        char const* why;
        host::Payload payload;
        std::vector<std::pair<std::string, std::string>> headers;
        Json expected;
    };
    // The kind of payload is checked first, so JSON is refused even with a good header. A newline,
    // DEL or a byte above 0x7E makes the name count as missing, while a tab is accepted. An empty
    // name is passed on to the body, and the size of 5 is the length of the sample bytes.
    std::vector<Case> table {
        { "JSON payload even with the header", Json::object(), { { "X-Export-Filename", "nuvra-a.pdf" } },
            Json { { "error", "Expected a binary document" } } },
        { "no header", pdf, {}, Json { { "error", "Missing document filename" } } },
        { "DEL in the name", pdf, { { "X-Export-Filename", "nuvra\x7F.pdf" } }, Json { { "error", "Missing document filename" } } },
        { "byte above 0x7E", pdf, { { "X-Export-Filename", "nuvra-\xC3\xA9.pdf" } }, Json { { "error", "Missing document filename" } } },
        { "newline", pdf, { { "X-Export-Filename", "a\nb" } }, Json { { "error", "Missing document filename" } } },
        { "empty name passes on", pdf, { { "X-Export-Filename", "" } }, Json { { "name", "" }, { "size", 5 } } },
        { "tab passes, header name case ignored", pdf, { { "x-export-FILENAME", "a\tb" } }, Json { { "name", "a\tb" }, { "size", 5 } } },
    };
    for (auto const& c : table) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(value_of(send("save_export_document", c.payload, c.headers)), c.expected);
    }
}

TEST_F(Dispatch, TheSavePanelTitleIsOneLineOfUtf8OrNone)
{
    capture("save_export_document", [](CommandArgs& args) { return Json(args.take_raw_request().panel_title); });
    host::Bytes pdf { '%', 'P', 'D', 'F', '-' };
    struct Case {
        char const* why;
        // Empty means that the header is not sent at all, so the table does not cover a header
        // that is present but blank.
        std::string header; // absent when empty
        std::string title;
    };
    // The title is percent-decoded before it is cleaned up: %E2%80%99 is one curly apostrophe, and
    // the pair %0D%0A becomes a single space. A lone %C3 starts a two-byte character that does not
    // follow, so the title is dropped without failing the call. Of 300 letters the first 120 are
    // kept.
    std::vector<Case> const table {
        { "absent", "", "" },
        { "English", "Save%20the%20export", "Save the export" },
        { "French, percent-encoded UTF-8", "Enregistrer%20l%E2%80%99export", "Enregistrer l’export" },
        { "line breaks become spaces", "Save%0Athe%0D%0Aexport", "Save the export" },
        { "not UTF-8: no title, the export goes on", "Save%C3", "" },
        { "blank: no title", "%20%09", "" },
        { "too long: cut", std::string(300, 'a'), std::string(120, 'a') },
    };
    for (auto const& c : table) {
        SCOPED_TRACE(c.why);
        std::vector<std::pair<std::string, std::string>> headers { { "X-Export-Filename", "nuvra-a.pdf" } };
        if (!c.header.empty())
            headers.emplace_back("X-Export-Panel-Title", c.header);
        EXPECT_EQ(value_of(send("save_export_document", pdf, headers)), Json(c.title));
    }
}

TEST_F(Dispatch, RowsWithoutABodyAnswerThatTheyAreNotAvailable)
{
    // The row exists in the table, so the call counts as handled and gets an error reply, unlike
    // an unknown name, which is left to the host.
    EXPECT_EQ(value_of(send("recording_power_status", Json::object())),
        (Json { { "error", "recording_power_status is not available in this build" } }));
    // Arguments are still checked first.
    EXPECT_EQ(value_of(send("audio_v3_recorder_start", Json::object())),
        (Json { { "error",
            "invalid args `options` for command `audio_v3_recorder_start`: command audio_v3_recorder_start missing required key options" } }));
}

TEST_F(Dispatch, RegistrationRefusesUnknownNamesAndSecondBodies)
{
    // What the body answers does not matter here, since this test sends no call.
    auto body = app::CommandBody([](CommandArgs&) -> Outcome { return Json(1); });
    EXPECT_EQ(dispatcher->register_command_body("no_such_command", body).error(), "no command is named no_such_command");
    EXPECT_EQ(dispatcher->register_defined_body("no_such_command").error(), "no command is named no_such_command");
    // The fixture gave these two rows their bodies, so both ways of registering must refuse them.
    EXPECT_EQ(dispatcher->register_defined_body("get_install_location_status").error(),
        "command get_install_location_status already has a body");
    EXPECT_EQ(dispatcher->register_command_body("dictation_set_active", body).error(),
        "command dictation_set_active already has a body");
    // The row is still free, so the first registration succeeds; the second is refused although it
    // passes the very same body.
    EXPECT_TRUE(dispatcher->register_command_body("recording_power_status", body).has_value());
    EXPECT_FALSE(dispatcher->register_command_body("recording_power_status", body).has_value());
}

TEST_F(Dispatch, RepliesCarryBytesNullOrErrorStrings)
{
    // Registered directly because the reader that capture takes can return only JSON, whereas
    // these bodies answer with bytes and with an error.
    ASSERT_TRUE(dispatcher->register_command_body("audio_v3_clip_recorder_stop", app::CommandBody([](CommandArgs&) -> Outcome {
                              return host::Bytes { 'R', 'I', 'F', 'F' };
                          }))
                    .has_value());
    ASSERT_TRUE(dispatcher->register_command_body("audio_v3_recorder_read_segment", app::CommandBody([](CommandArgs&) -> Outcome {
                              return std::unexpected(std::string("Failed to read segment 1: No such file or directory"));
                          }))
                    .has_value());
    auto wav = send("audio_v3_clip_recorder_stop", Json::object());
    ASSERT_TRUE(wav.reply.has_value());
    EXPECT_EQ(std::get<host::ReplyBytes>(*wav.reply).bytes, (host::Bytes { 'R', 'I', 'F', 'F' }));
    // The options have to be valid, or the argument check would answer first and the body's own
    // error would not be reached. That error must arrive word for word, without the wrapper used
    // for bad arguments.
    auto failed = send("audio_v3_recorder_read_segment", Json { { "options", { { "recording_id", "r" }, { "segment_index", 1 } } } });
    EXPECT_EQ(error_of(failed), "Failed to read segment 1: No such file or directory");
}

TEST_F(Dispatch, DeferredBodiesAnswerLaterFromAnyThread)
{
    // The text is copied out and the completion moved into the thread before the body returns,
    // because the arguments belong to the body and end with it. The detached thread then owns all
    // it uses and answers whenever it gets to run.
    ASSERT_TRUE(dispatcher->register_command_body("dictation_stop", app::DeferredBody([](CommandArgs args, app::Completion done) {
                              std::thread([id = args.text("captureId"), done = std::move(done)]() mutable { done(Json(id + " stopped")); }).detach();
                          }))
                    .has_value());
    EXPECT_EQ(value_of(send("dictation_stop", Json { { "captureId", "c7" } })), Json("c7 stopped"));
}

TEST_F(Dispatch, SyncRowsRunOnTheCommandThreadInArrivalOrder)
{
    // Guards order and threads. If the bodies ran on several threads, the lock would let the test
    // report that instead of racing on the two containers.
    std::mutex m;
    std::vector<std::string> order;
    std::set<std::thread::id> threads;
    capture("recording_audio_storage_get_recording", [&](CommandArgs& args) {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
        order.push_back(args.text("recordingUuid"));
        return Json(nullptr);
    });
    // Each call needs its own probe, since a probe collects the reply of one call.
    std::vector<nuvra::testing::CallProbe> probes(20);
    std::vector<std::string> sent;
    // All twenty calls are dispatched before the first wait, so they can queue up. Waiting after
    // each one would give the right order even if the dispatcher did not keep it.
    for (std::size_t i = 0; i < probes.size(); ++i) {
        sent.push_back(std::to_string(i));
        ASSERT_TRUE(dispatcher->dispatch_command(
            fake, probes[i].make("recording_audio_storage_get_recording", Json { { "recordingUuid", sent.back() } })));
    }
    for (auto& probe : probes)
        ASSERT_TRUE(probe.wait().has_value());
    // Read without the lock: each body records its call before it answers, and all the answers are
    // in.
    EXPECT_EQ(order, sent);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST_F(Dispatch, AsyncArgumentErrorsArriveAfterDispatchReturned)
{
    nuvra::testing::CallProbe probe;
    // A bad argument still counts as handled. The caller gets true, and the fault comes through
    // the probe as an ordinary error reply.
    bool handled = dispatcher->dispatch_command(fake, probe.make("dictation_start", Json::object(), hub));
    EXPECT_TRUE(handled);
    auto reply = probe.wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::get<host::ReplyError>(*reply).value,
        "invalid args `captureId` for command `dictation_start`: command dictation_start missing required key captureId");
}

TEST_F(Dispatch, AMissingStateIsReportedWithTheParameterAndCommand)
{
    // The dispatcher is the fixture's, but the call goes to an app without states, which shows
    // that states are looked up in the app passed with the call. The row has no body here either,
    // so the missing state must be reported ahead of the missing body.
    nuvra::testing::FakeApp bare; // no states registered
    nuvra::testing::CallProbe probe;
    ASSERT_TRUE(dispatcher->dispatch_command(bare, probe.make("recording_power_status", Json::object())));
    auto reply = probe.wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::get<host::ReplyError>(*reply).value, "state not managed for field `state` on command `recording_power_status`");
}

TEST_F(Dispatch, AThrowingBodyIsAnsweredWithAnError)
{
    // The return type is written out because a lambda that only throws would otherwise return void
    // and not fit the reader that capture takes.
    capture("recording_power_status", [](CommandArgs&) -> Json { throw std::runtime_error("boom"); });
    // The reply names the command but leaves out the exception's own text, so boom does not reach
    // the page.
    EXPECT_EQ(error_of(send("recording_power_status", Json::object())), "recording_power_status failed unexpectedly");
}

TEST(ManagedStates, TheTenRegisterInOrderAndOnlyOnce)
{
    host::StateRegistry registry;
    ASSERT_TRUE(app::register_managed_states(registry).has_value());
    EXPECT_EQ(registry.size(), app::kManagedStateCount);
    // Slots are numbered from 0 without gaps, so counting up to kManagedStateCount visits each
    // one; a slot left empty fails with the name of its type.
    for (std::size_t i = 0; i < app::kManagedStateCount; ++i)
        EXPECT_NE(app::find_state(registry, static_cast<app::StateSlot>(i)), nullptr) << app::state_type_name(static_cast<app::StateSlot>(i));
    EXPECT_FALSE(registry.get<app::DictationCaptureManager>()->dictation_active.load());
    auto again = app::register_managed_states(registry);
    ASSERT_FALSE(again.has_value());
    // A second registration stops with an error that names NativeCaptureManager, one of the types
    // the registry already holds.
    EXPECT_NE(again.error().find("NativeCaptureManager"), std::string::npos) << again.error();
}
