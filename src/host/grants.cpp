/*
 * Turns a capability and the namespaces' manifests into a table of allowed and denied command
 * keys, then answers whether a caller may run a command. Resolving expands each permission
 * reference into concrete permissions, fills in placeholders in their scopes and files the
 * commands under keys of the form "plugin:window|close". A check consults the denials first and
 * then the grants, and hands back the number of the scope that goes with the grant. Malformed
 * input fails the whole resolve, so no partly built table comes out.
 */
#include "host/grants.hpp"

#include "capability_sources.hpp"
#include "support/try.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace nuvra::host {

namespace {

// What one permission id stands for: command names as the manifest spells them, without namespace,
// and the scope values that go with them.
struct Permission {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    ScopeValues scope;
};

using Manifests = std::map<std::string, Json, std::less<>>;
using Settings = std::map<std::string, std::string, std::less<>>;

// Permission ids use hyphens where commands use underscores: "set_title" becomes "set-title", as
// in "allow-set-title".
std::string hyphenated(std::string_view command)
{
    std::string out(command);
    std::ranges::replace(out, '_', '-');
    return out;
}

// "core:window" is written "window" in command keys.
std::string_view key_namespace(std::string_view ns)
{
    if (ns.starts_with("core:"))
        ns.remove_prefix(5);
    return ns;
}

// An absent key yields an empty list, while a key of the wrong shape is an error; `where` only
// labels the message.
std::expected<std::vector<std::string>, std::string> string_list(Json const& object, std::string_view key, std::string_view where)
{
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it == object.end())
        return out;
    if (!it->is_array())
        return std::unexpected(fmt::format("{}: `{}` is not a list", where, key));
    for (auto const& item : *it) {
        if (!item.is_string())
            return std::unexpected(fmt::format("{}: `{}` holds a non-text entry", where, key));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Replaces each "{name}" in text, at any depth of lists and objects, with its setting. With home
// set to "/a", "{home}/x" becomes "/a/x". Object keys are left alone, and so are numbers, booleans
// and null. An unknown name or an unclosed brace is an error rather than being kept as literal
// text.
std::expected<Json, std::string> substitute(Json value, Settings const& settings)
{
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == '{') {
                auto close = text.find('}', i);
                if (close == std::string::npos)
                    return std::unexpected(fmt::format("unclosed placeholder in {}", text));
                auto name = std::string_view(text).substr(i + 1, close - i - 1);
                auto setting = settings.find(name);
                if (setting == settings.end())
                    return std::unexpected(fmt::format("no setting for placeholder {{{}}}", name));
                out += setting->second;
                // Scanning resumes after the brace in the source text, so braces inside a
                // setting's value are not expanded again.
                i = close + 1;
                continue;
            }
            out += text[i++];
        }
        return Json(out);
    }
    if (value.is_object() || value.is_array()) {
        for (auto& item : value) {
            auto replaced = substitute(item, settings);
            if (!replaced)
                return replaced;
            item = std::move(*replaced);
        }
    }
    return value;
}

std::expected<std::vector<Json>, std::string> scope_list(Json const& object, std::string_view key, Settings const& settings)
{
    std::vector<Json> out;
    auto it = object.find(key);
    if (it == object.end())
        return out;
    if (!it->is_array())
        return std::unexpected(fmt::format("scope `{}` is not a list", key));
    for (auto const& value : *it) {
        auto replaced = NUVRA_TRY_VALUE(substitute(value, settings));
        out.push_back(std::move(replaced));
    }
    return out;
}

// One permission of a manifest: by the naming rule, or written out in `permissions`.
std::expected<Permission, std::string> find_permission(
    Json const& manifest, std::string_view ns, std::string_view id, Settings const& settings)
{
    // Written-out permissions are looked up first, so one named "allow-close" takes precedence
    // over what the naming rule would give for a command `close`.
    if (auto extra = manifest.find("permissions"); extra != manifest.end() && extra->is_object()) {
        if (auto it = extra->find(id); it != extra->end()) {
            Permission permission;
            auto allow = string_list(*it, "allow", id);
            auto deny = string_list(*it, "deny", id);
            if (!allow || !deny)
                return std::unexpected(!allow ? allow.error() : deny.error());
            permission.allow = std::move(*allow);
            permission.deny = std::move(*deny);
            if (auto scope = it->find("scope"); scope != it->end()) {
                auto a = scope_list(*scope, "allow", settings);
                auto d = scope_list(*scope, "deny", settings);
                if (!a || !d)
                    return std::unexpected(!a ? a.error() : d.error());
                permission.scope = { std::move(*a), std::move(*d) };
            }
            return permission;
        }
    }
    // The naming rule covers only the listed commands, and the permissions it yields carry no
    // scope of their own.
    auto commands = NUVRA_TRY_VALUE(string_list(manifest, "commands", ns));
    for (auto const& command : commands) {
        if (id == "allow-" + hyphenated(command))
            return Permission { { command }, {}, {} };
        if (id == "deny-" + hyphenated(command))
            return Permission { {}, { command }, {} };
    }
    return std::unexpected(fmt::format("namespace {} has no permission {}", ns, id));
}

// The namespace stays with each permission because one default set can pull in permissions of
// several namespaces, and the command key is built from it.
struct Resolved {
    std::string ns;
    Permission permission;
};

// A permission reference "<namespace>:<id>", with default sets expanded in order.
std::expected<void, std::string> expand(std::string_view reference, Manifests const& manifests, Settings const& settings,
    std::vector<Resolved>& out, int depth = 0)
{
    // The reference in the capability is at depth 0 and each nested set adds one, so sets that
    // include each other end in an error instead of endless recursion.
    if (depth > 4)
        return std::unexpected(fmt::format("default sets nest too deeply at {}", reference));
    // Split at the last colon, since a namespace may contain one itself: "core:window:allow-close"
    // gives "core:window" and "allow-close".
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(fmt::format("permission {} names no namespace", reference));
    auto ns = reference.substr(0, colon);
    auto id = reference.substr(colon + 1);
    auto manifest = manifests.find(ns);
    if (manifest == manifests.end())
        return std::unexpected(fmt::format("no manifest for namespace {}", ns));
    if (id == "default") {
        auto members = NUVRA_TRY_VALUE(string_list(manifest->second, "default", ns));
        for (auto const& member : members) {
            // Members name permissions of the same namespace, or (for core) other sets.
            auto qualified = member.find(':') == std::string::npos ? fmt::format("{}:{}", ns, member) : member;
            if (auto expanded = expand(qualified, manifests, settings, out, depth + 1); !expanded)
                return expanded;
        }
        return {};
    }
    auto permission = NUVRA_TRY_VALUE(find_permission(manifest->second, ns, id, settings));
    out.push_back({ std::string(ns), std::move(permission) });
    return {};
}

// Resolve files entries under this text and check looks the caller's key up unchanged, so both
// must use the same form: "core:window" with "close" gives "plugin:window|close".
std::string command_key(std::string_view ns, std::string_view command)
{
    return fmt::format("plugin:{}|{}", key_namespace(ns), command);
}

// An entry marked local applies to local callers only. At least one window pattern must fit as
// well, so an empty window list matches nobody.
bool entry_matches(GrantEntry const& entry, CallContext const& caller)
{
    if (entry.local && !caller.local)
        return false;
    return std::ranges::any_of(entry.windows, [&](std::string const& pattern) { return glob_match(pattern, caller.window_label); });
}

}

std::string acl_refusal_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

std::expected<GrantTable, std::string> GrantTable::resolve(
    Json const& capability, Manifests const& manifests, Settings const& settings)
{
    if (!capability.is_object())
        return std::unexpected(std::string("the capability is not an object"));
    auto windows = NUVRA_TRY_VALUE(string_list(capability, "windows", "capability"));
    auto local = capability.find("local");
    // Leaving `local` out restricts the capability to local callers.
    bool is_local = local == capability.end() || (local->is_boolean() && local->get<bool>());
    auto permissions = capability.find("permissions");
    if (permissions == capability.end() || !permissions->is_array())
        return std::unexpected(std::string("the capability has no permission list"));

    GrantTable table;
    // Numbers start at 1 and run across the whole capability, one for each resolved permission
    // that has scope values.
    std::uint32_t next_scope = 1;
    for (auto const& reference : *permissions) {
        std::string id;
        ScopeValues inline_scope;
        bool has_inline_scope = false;
        // A reference is either plain text or an object with an `identifier`, which may add scope
        // values of its own.
        if (reference.is_string()) {
            id = reference.get<std::string>();
        } else if (reference.is_object() && reference.contains("identifier") && reference["identifier"].is_string()) {
            id = reference["identifier"].get<std::string>();
            auto a = scope_list(reference, "allow", settings);
            auto d = scope_list(reference, "deny", settings);
            if (!a || !d)
                return std::unexpected(!a ? a.error() : d.error());
            inline_scope = { std::move(*a), std::move(*d) };
            // Empty lists count as no inline scope, so they do not use up a number.
            has_inline_scope = !inline_scope.allow.empty() || !inline_scope.deny.empty();
        } else {
            return std::unexpected(std::string("a capability permission is neither text nor an identified object"));
        }

        std::vector<Resolved> resolved;
        NUVRA_TRY(expand(id, manifests, settings, resolved));
        for (auto& [ns, permission] : resolved) {
            std::optional<std::uint32_t> scope;
            // The inline values are added to the permission's own. If a default set expands to two
            // permissions, an inline scope reaches both, each under its own number with its own
            // copy.
            if (has_inline_scope || !permission.scope.allow.empty() || !permission.scope.deny.empty()) {
                ScopeValues values = permission.scope;
                values.allow.insert(values.allow.end(), inline_scope.allow.begin(), inline_scope.allow.end());
                values.deny.insert(values.deny.end(), inline_scope.deny.begin(), inline_scope.deny.end());
                scope = next_scope++;
                table.m_scopes[*scope] = std::move(values);
            }
            // Every entry gets the same windows and locality, as both belong to the capability and
            // not to the single permission.
            GrantEntry entry { is_local, windows, scope };
            for (auto const& command : permission.allow) {
                auto& entries = table.m_allowed[command_key(ns, command)];
                // Several permissions may allow the same command. As their entries differ only in
                // scope, a repeat adds no entry and can at most supply a scope the first one
                // lacked.
                if (entries.empty())
                    entries.push_back(entry);
                else if (scope && !entries.front().scope)
                    entries.front().scope = scope; // one entry per key; a scoped grant carries its scope
            }
            for (auto const& command : permission.deny) {
                auto& entries = table.m_denied[command_key(ns, command)];
                // A repeated denial would match exactly the same callers, so one entry is enough.
                if (entries.empty())
                    entries.push_back(entry);
            }
        }
    }
    return table;
}

// Builds the table from the sources compiled into the program. Every source must parse, including
// any that is then used neither as a manifest nor as the capability.
std::expected<GrantTable, std::string> GrantTable::builtin(Settings const& settings)
{
    Manifests manifests;
    std::optional<Json> capability;
    for (auto const& source : generated::kCapabilitySources) {
        auto json = support::json::parse(source.text);
        if (!json)
            return std::unexpected(fmt::format("{}: {}", source.path, json.error()));
        if (source.path.starts_with("permissions/")) {
            auto ns = support::json::read_string(*json, "namespace");
            if (!ns)
                return std::unexpected(fmt::format("{}: {}", source.path, ns.error()));
            // Filed under the namespace the manifest declares, not under its path, because
            // permission references are looked up by that name.
            manifests[*ns] = std::move(*json);
        } else if (source.path == "main.json") {
            capability = std::move(*json);
        }
    }
    // The capability can come anywhere among the sources, so its absence is known only after the
    // loop, and resolving has to wait until all manifests are in.
    if (!capability)
        return std::unexpected(std::string("the capability main.json is missing"));
    return resolve(*capability, manifests, settings);
}

// A matching denial wins over any grant, whatever order the capability lists them in. A denied
// key, an unknown key and a caller that fits no entry all get the same refusal text.
std::expected<Grant, std::string> GrantTable::check(std::string_view key, CallContext const& caller) const
{
    if (auto denied = m_denied.find(key); denied != m_denied.end()) {
        // Only window and locality are compared here; a scope attached to a denial does not narrow
        // it.
        if (std::ranges::any_of(denied->second, [&](GrantEntry const& e) { return entry_matches(e, caller); }))
            return std::unexpected(acl_refusal_text(key));
    }
    auto allowed = m_allowed.find(key);
    if (allowed == m_allowed.end())
        return std::unexpected(acl_refusal_text(key));
    for (auto const& entry : allowed->second)
        if (entry_matches(entry, caller))
            return Grant { entry.scope };
    return std::unexpected(acl_refusal_text(key));
}

// Takes the number from a Grant. The result points into this table and must not outlive it; a
// number that was not handed out gives null.
ScopeValues const* GrantTable::scope(std::uint32_t number) const
{
    auto it = m_scopes.find(number);
    return it == m_scopes.end() ? nullptr : &it->second;
}

// Lists what was granted without consulting the denials or any caller, so check can still refuse a
// key from this list.
std::vector<std::string> GrantTable::allowed_keys() const
{
    std::vector<std::string> keys;
    for (auto const& [key, entries] : m_allowed)
        keys.push_back(key);
    return keys;
}

// Reads the `url` text of each scope value and builds the matcher from the two lists. One value
// without a readable `url` fails the whole conversion, so a bad deny entry is not silently
// dropped. If both lists are bad, the allow list's error is the one reported.
std::expected<OpenerScope, std::string> opener_scope(ScopeValues const& values)
{
    auto urls = [](std::vector<Json> const& list) -> std::expected<std::vector<std::string>, std::string> {
        std::vector<std::string> out;
        for (auto const& value : list) {
            auto url = NUVRA_TRY_VALUE(support::json::read_string(value, "url"));
            out.push_back(std::move(url));
        }
        return out;
    };
    auto allow = urls(values.allow);
    auto deny = urls(values.deny);
    if (!allow || !deny)
        return std::unexpected(!allow ? allow.error() : deny.error());
    return OpenerScope::from_globs(*allow, *deny);
}

}
