/*
 * Checks the delivery settings and keeps them in a ConfigManager slot. configure() makes every
 * check before it takes the slot's lock, so rejected input leaves the installed configuration as
 * it was. Replacing or clearing revokes the old lease under that lock, which reaches the copies
 * handed out by current(), since they share the lease. The approved origins sit behind a mutex of
 * their own.
 */
#include "recording_shared/service_config.hpp"

#include "support/http/url_policy.hpp"
#include "support/log.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

namespace nuvra::recording_shared {

namespace {

// Filled by position: the order must follow SlotTexts, as two swapped strings would still compile.
constexpr SlotTexts kDeliveryTexts {
    "Native delivery requires an absolute HTTP(S) API base URL.",
    "Native delivery requires an HTTPS API base URL; plain HTTP is allowed only for loopback hosts.",
    "Native delivery API origin is not approved.",
    "Native delivery requires a non-empty session token.",
    "Native delivery requires the desktop app version.",
    config_lock_poisoned_text,
    "native delivery configured",
};

auto logger() { return support::log::get("nuvra::audio_v3::recording::delivery::config"); }

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the text is empty or every code point is white space. A malformed byte counts
// as content (JSON strings reaching here are valid UTF-8 anyway).
bool is_blank(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length. 0 marks a byte that can't start one, such as a
        // stray continuation byte.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2
            : (lead >> 4) == 0xE                                  ? 3
            : (lead >> 3) == 0x1E                                 ? 4
                                                                  : 0;
        // Also catches a sequence cut off by the end of the text, before the loop below could read
        // past it.
        if (length == 0 || i + length > text.size())
            return false;
        // Keeps the lead's payload bits. For C2 A0 the length is 2, the mask 0x1F and the code
        // 0x02; the next byte makes it 0xA0, a no-break space.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (!is_unicode_white_space(code))
            return false;
        i += length;
    }
    return true;
}

std::uint64_t now_epoch_ms()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ConfigSnapshot not_configured() { return {}; }

ConfigSnapshot snapshot_of(Config const& config)
{
    return { true, config.api_base_url, config.desktop_version, true, config.configured_at_epoch_ms };
}

}

SlotTexts const& delivery_slot_texts() { return kDeliveryTexts; }

ConfigManager::ConfigManager()
    : m_texts(&kDeliveryTexts)
{
}

// Only the address is kept, so texts must outlive the manager.
ConfigManager::ConfigManager(SlotTexts const& texts)
    : m_texts(&texts)
{
}

void ConfigManager::set_approved_origins(std::vector<std::string> origins)
{
    std::scoped_lock lock(m_origins_mutex);
    m_approved_origins = std::move(origins);
}

// Returns a copy, so callers compare without holding the mutex. No value means no list was set; an
// empty list is a list that approves nothing.
std::optional<std::vector<std::string>> ConfigManager::approved_origins() const
{
    std::scoped_lock lock(m_origins_mutex);
    return m_approved_origins;
}

std::string_view url_origin(std::string_view url)
{
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return {};
    auto end = url.find_first_of("/?#", scheme_end + 3);
    return url.substr(0, end == std::string_view::npos ? url.size() : end);
}

std::expected<std::optional<Config>, std::string> ConfigManager::current()
{
    return with_slot([](std::optional<Config>& slot) { return slot; });
}

std::expected<ConfigSnapshot, std::string> configure(ConfigManager& manager, ConfigInput const& input)
{
    std::string_view url = input.api_base_url;
    while (url.ends_with('/'))
        url.remove_suffix(1);
    auto const& texts = manager.texts();
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return std::unexpected(std::string(texts.url));
    // The token goes wherever this URL points: only over TLS, or to this machine.
    auto target = support::http::check_url(url);
    if (!target) {
        // Retries the same URL as https. If that passes, only the scheme was at fault and the
        // caller gets the more exact text.
        bool plain_remote = url.starts_with("http://") && support::http::check_url(fmt::format("https{}", url.substr(4)));
        return std::unexpected(std::string(plain_remote ? texts.plain_http : texts.url));
    }
    // ... and only to the service this build was made for.
    if (auto approved = manager.approved_origins()) {
        auto origin = url_origin(url);
        bool listed = std::ranges::find(*approved, origin) != approved->end();
        // An unlisted origin needs both: a loopback target and a build that allows test origins.
        if (!listed && !(target->loopback && support::http::test_origins_allowed()))
            return std::unexpected(std::string(texts.not_approved));
    }
    if (is_blank(input.session_token))
        return std::unexpected(std::string(texts.token));
    if (is_blank(input.desktop_version))
        return std::unexpected(std::string(texts.version));

    Config config { std::string(url), input.desktop_version, credential_lease::CredentialLease(input.session_token), now_epoch_ms() };
    // Taken before config is moved into the slot.
    auto snapshot = snapshot_of(config);
    NUVRA_TRY(manager.with_slot([&](std::optional<Config>& slot) {
        // Revoke before overwriting: afterwards the slot no longer reaches the old lease, and
        // workers holding a copy would carry on with it.
        if (slot)
            slot->lease.revoke();
        slot = std::move(config);
    }));
    logger()->info("{}", texts.log_configured);
    return snapshot;
}

std::expected<ConfigSnapshot, std::string> clear(ConfigManager& manager)
{
    // Clearing an empty slot succeeds too.
    NUVRA_TRY(manager.with_slot([](std::optional<Config>& slot) {
        if (slot)
            slot->lease.revoke();
        slot.reset();
    }));
    return not_configured();
}

std::expected<ConfigSnapshot, std::string> status(ConfigManager& manager)
{
    return manager.with_slot([](std::optional<Config>& slot) {
        // A revoked lease counts as not configured even while the slot is full, unlike in
        // current().
        if (!slot || !slot->lease.is_active())
            return not_configured();
        return snapshot_of(*slot);
    });
}

}
