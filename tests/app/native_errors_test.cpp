// The page decides by the constants of web/src/lib/desktop/native-errors.ts, keyed by each
// failure's code; the host makes the texts from its error values. Each constant there is
// checked here against the text the host makes for its code, so that a text changed on
// one side only fails here.
#include "app/dispatch.hpp"
#include "audio_v3/recording/recorder.hpp"
#include "host/opener_scope.hpp"
#include "legacy_recording/native_capture.hpp"
#include "recording_shared/store_failure.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>

namespace {

constexpr auto kModulePath = "web/src/lib/desktop/native-errors.ts";

std::string module_text()
{
    std::ifstream in(std::filesystem::path(NUVRA_SOURCE_DIR) / kModulePath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A single-quoted TS string without escapes other than \' and \\.
std::string unquote(std::string const& quoted)
{
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i)
        out += (quoted[i] == '\\' && i + 1 < quoted.size()) ? quoted[++i] : quoted[i];
    return out;
}

std::string const kQuoted = R"('((?:[^'\\]|\\.)*)')";

// The members of `export const NAME = Object.freeze({ key: '…', … } as const);`.
std::map<std::string, std::string> object_constant(std::string const& text, std::string const& name)
{
    std::map<std::string, std::string> members;
    auto at = text.find("export const " + name + " = Object.freeze({");
    if (at == std::string::npos)
        return members;
    auto end = text.find("} as const);", at);
    std::string body = text.substr(at, end - at);
    std::regex member(R"((\w+): )" + kQuoted);
    for (auto it = std::sregex_iterator(body.begin(), body.end(), member); it != std::sregex_iterator(); ++it)
        members[(*it)[1]] = unquote((*it)[2]);
    return members;
}

// `export const NAME = '…';`
std::optional<std::string> text_constant(std::string const& text, std::string const& name)
{
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("export const " + name + " = " + kQuoted + ";")))
        return std::nullopt;
    return unquote(match[1]);
}

class NativeErrors : public ::testing::Test {
protected:
    std::string text = module_text();
};

}

TEST_F(NativeErrors, TheModuleIsThere)
{
    ASSERT_FALSE(text.empty()) << kModulePath;
    // The parser itself: a constant it cannot read would pass every check below.
    EXPECT_EQ(object_constant("export const X = Object.freeze({\n\ta_b: 'it\\'s',\n\tc: 'd: '\n} as const);", "X"),
        (std::map<std::string, std::string> { { "a_b", "it's" }, { "c", "d: " } }));
}

// Each kind's code is in exactly one of the two tables: the fixed texts (the detail is not
// part of the text) or the leads (the text is the lead followed by the detail).
TEST_F(NativeErrors, LegacyCaptureTextsAndLeads)
{
    using nuvra::legacy_recording::NativeCaptureError;
    using nuvra::legacy_recording::NativeCaptureErrorKind;
    auto fixed = object_constant(text, "NATIVE_CAPTURE_TEXTS");
    auto leads = object_constant(text, "NATIVE_CAPTURE_LEADS");
    std::size_t named = 0;
    for (auto kind : nuvra::legacy_recording::kNativeCaptureErrorKinds) {
        std::string code(code_of(kind));
        SCOPED_TRACE(code);
        if (kind == NativeCaptureErrorKind::Store) {
            // The store's own text, as it stands: nothing on the page decides by it.
            EXPECT_EQ(wire_text(NativeCaptureError { kind, "Permission denied (os error 13)" }), "Permission denied (os error 13)");
            EXPECT_FALSE(fixed.contains(code) || leads.contains(code));
            continue;
        }
        ++named;
        ASSERT_NE(fixed.contains(code), leads.contains(code)) << "in one table of " << kModulePath;
        if (fixed.contains(code)) {
            EXPECT_EQ(wire_text(NativeCaptureError { kind }), fixed[code]);
            EXPECT_EQ(wire_text(NativeCaptureError { kind, "ignored" }), fixed[code]) << "a fixed text has no detail";
        } else {
            EXPECT_EQ(wire_text(NativeCaptureError { kind, "the detail" }), leads[code] + "the detail");
        }
    }
    EXPECT_EQ(fixed.size() + leads.size(), named) << "a code the host does not have";
}

TEST_F(NativeErrors, RecordingStoreLeads)
{
    auto leads = object_constant(text, "RECORDING_STORE_LEADS");
    for (auto failure : nuvra::recording_shared::kStoreFailures) {
        std::string code(code_of(failure));
        SCOPED_TRACE(code);
        ASSERT_TRUE(leads.contains(code));
        EXPECT_EQ(nuvra::recording_shared::store_failure_text(failure, "No space left on device (os error 28)"),
            leads[code] + "No space left on device (os error 28)");
    }
    EXPECT_EQ(leads.size(), nuvra::recording_shared::kStoreFailures.size()) << "a code the host does not have";
}

// The recorder passes a storage failure's text on unchanged, so the page finds its lead.
TEST_F(NativeErrors, TheRecordersStorageFailureIsTheStoresText)
{
    using nuvra::audio_v3::recording::RecorderStartError;
    using nuvra::audio_v3::recording::RecorderStartErrorKind;
    auto stored = nuvra::recording_shared::store_failure_text(nuvra::recording_shared::StoreFailure::RecordingDirUnreadable, "Permission denied (os error 13)");
    EXPECT_EQ(wire_text(RecorderStartError { RecorderStartErrorKind::Storage, stored }), stored);
}

TEST_F(NativeErrors, CommandNotFoundAndTheOpenersRefusal)
{
    auto not_found = object_constant(text, "COMMAND_NOT_FOUND");
    EXPECT_EQ(nuvra::app::not_found_text("recording_audio_storage_get_all_segment_metadata"),
        not_found["lead"] + "recording_audio_storage_get_all_segment_metadata" + not_found["tail"]);

    auto refused = text_constant(text, "OPEN_URL_REFUSED_LEAD");
    ASSERT_TRUE(refused);
    EXPECT_EQ(wire_text(nuvra::host::OpenUrlRefused { "https://other.example/", std::nullopt }), *refused + "https://other.example/");
    EXPECT_EQ(wire_text(nuvra::host::OpenUrlRefused { "https://other.example/", "firefox" }), *refused + "https://other.example/ with firefox");
}
