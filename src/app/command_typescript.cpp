/*
 * Writes the TypeScript description of the native commands, events and host commands, and saves it
 * to a file. command_map_typescript first collects every record type reachable from the
 * definitions, noting whether it is read, answered or both, and only then prints the interfaces,
 * since those roles decide which members may be left out. The command, event and host command maps
 * follow and refer to the records by name. write_command_map is a separate step that puts the
 * finished text in place.
 */
#include "app/command_typescript.hpp"

#include "app/command_definition.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace nuvra::app {

namespace {

using support::wire::Kind;
using support::wire::Shape;
using support::wire::Type;

// What the commands do with a record: read it from a payload, answer it, or both.
enum Role : unsigned { Read = 1,
    // Separate bits, so a record that is both read and answered holds 3 and no longer equals Read
    // alone.
    Answered = 2 };

// Every record the commands read or answer, nested ones before the records that hold them,
// with what is done with each.
struct Records {
    std::vector<Shape const*> shapes;
    std::map<Shape const*, unsigned> roles;
};

// Declared early because collect and collect_shape call each other.
void collect(Type const& type, Records& out, Role role);

// Adds a role to a record and to everything it holds. A record first seen as Read and later as
// Answered is walked a second time, so that its nested records get the new role too, but it is
// listed only once.
void collect_shape(Shape const& shape, Records& out, Role role)
{
    // Must be asked before the next line, whose operator[] inserts the shape.
    bool const known = out.roles.contains(&shape);
    unsigned& roles = out.roles[&shape];
    if (roles & role)
        return;
    // Set before the fields are walked, so a record that contains itself stops at the check above
    // instead of recursing without end.
    roles |= role;
    for (auto const& field : shape.fields)
        collect(*field.type, out, role);
    if (known)
        return;
    // Records are told apart by address but printed by name. TypeScript would merge two interfaces
    // of the same name into one, so the run stops here.
    for (auto const* other : out.shapes) {
        if (other->name == shape.name) {
            std::fprintf(stderr, "command map: two record types are named %.*s\n", static_cast<int>(shape.name.size()), shape.name.data());
            std::abort();
        }
    }
    // Added after its fields were walked, which puts nested records ahead of their holder.
    out.shapes.push_back(&shape);
}

void collect(Type const& type, Records& out, Role role)
{
    if (type.record)
        collect_shape(*type.record, out, role);
    if (type.element)
        collect(*type.element, out, role);
    for (auto const* item : type.items)
        collect(*item, out, role);
}

std::string typescript(Type const& type)
{
    switch (type.kind) {
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::Text: return "string";
    case Kind::Bytes: return "number[]";
    // The [] binds tighter than the union, so a list of nullable text must be "(string | null)[]";
    // without the parentheses only null would be the array's element.
    case Kind::List: {
        auto element = typescript(*type.element);
        return type.element->kind == Kind::Nullable ? fmt::format("({})[]", element) : element + "[]";
    }
    case Kind::Nullable: return typescript(*type.element) + " | null";
    case Kind::Tuple: {
        std::vector<std::string> items;
        for (auto const* item : type.items)
            items.push_back(typescript(*item));
        return fmt::format("[{}]", fmt::join(items, ", "));
    }
    // Gives the name only; the interface exists in the output only if the record was also
    // collected.
    case Kind::Record: return std::string(type.record->name);
    case Kind::Null: return "null";
    }
    return "never";
}

std::string record_interface(Shape const& shape, unsigned roles)
{
    std::string out = fmt::format("export interface {} {{\n", shape.name);
    for (auto const& field : shape.fields) {
        // A record that is only read may leave a nullable member out; one that is answered
        // always has every member, and the page sends it whole too.
        // A member left out when absent is never null.
        if (field.omitted_when_absent) {
            // Prints the element type to leave out the "| null" of the wrapper, so such a field's
            // type must have an element.
            out += fmt::format("\t{}?: {};\n", field.name, typescript(*field.type->element));
            continue;
        }
        // A nullable text field x becomes "x?: string | null" when the record is only read, and
        // "x: string | null" when it is answered or both.
        bool const may_be_absent = roles == Role::Read && field.type->kind == Kind::Nullable;
        out += fmt::format("\t{}{}: {};\n", field.name, may_be_absent ? "?" : "", typescript(*field.type));
    }
    return out + "}\n";
}

std::string payload_type(CommandRow const& row)
{
    std::vector<std::string> members;
    // Declared outside the loop's switch because type is only a view, and it must still point at
    // live text when the member is formatted below.
    std::string channel;
    for (auto const& param : row.params) {
        std::string_view type;
        switch (param.kind) {
        case ParamKind::App:
        case ParamKind::State: continue;
        // A raw body is the whole payload, so this drops any members gathered so far.
        case ParamKind::RawRequest: return "ArrayBuffer | Uint8Array";
        case ParamKind::Channel:
            channel = fmt::format("Channel<{}>", typescript(*param.message));
            type = channel;
            break;
        case ParamKind::Required:
        case ParamKind::Optional:
            // A parameter that is neither text nor boolean must have its record set, as it is
            // dereferenced here unchecked.
            type = param.type == ValueType::Text ? "string" : param.type == ValueType::Bool ? "boolean"
                                                                                            : param.record->shape->name;
            break;
        }
        if (param.kind == ParamKind::Optional)
            members.push_back(fmt::format("{}?: {} | null", param.key, type));
        else
            members.push_back(fmt::format("{}: {}", param.key, type));
    }
    // An empty list of members would give "{  }", which in TypeScript accepts almost any value;
    // this form refuses objects with members.
    if (members.empty())
        return "Record<string, never>";
    return fmt::format("{{ {} }}", fmt::join(members, "; "));
}

std::string host_payload_type(host::HostCommandDecl const& command)
{
    std::vector<std::string> members;
    for (auto const& param : command.params) {
        // Hand-written TypeScript wins over the declared type. Without it, param.type must be set.
        std::string type = !param.typescript.empty() ? std::string(param.typescript)
            : param.channel                          ? fmt::format("Channel<{}>", typescript(*param.type))
                                                     : typescript(*param.type);
        members.push_back(param.optional ? fmt::format("{}?: {} | null", param.key, type) : fmt::format("{}: {}", param.key, type));
    }
    if (members.empty())
        return "Record<string, never>";
    return fmt::format("{{ {} }}", fmt::join(members, "; "));
}

std::string result_type(CommandRow const& row)
{
    switch (row.reply) {
    case ReplyKind::Null: return "null";
    case ReplyKind::Bytes: return "ArrayBuffer";
    // A row with a JSON reply must have its result type set.
    case ReplyKind::Json: return typescript(*row.result);
    }
    return "never";
}

}

std::string param_notation(ParamSpec const& param)
{
    switch (param.kind) {
    case ParamKind::App: return "app";
    case ParamKind::State: return fmt::format("{}={}", param.key, state_type_name(param.state));
    case ParamKind::Channel: return fmt::format("{}:channel", param.key);
    case ParamKind::RawRequest: return "raw";
    case ParamKind::Required:
    case ParamKind::Optional: {
        // An optional text parameter named device_id comes out as "device_id:text?". Unlike
        // payload_type, this tolerates a missing record and writes "?" for its type.
        std::string_view type = param.type == ValueType::Text ? "text"
            : param.type == ValueType::Bool                   ? "bool"
            : param.record                                    ? param.record->shape->name
                                                              : "?";
        return fmt::format("{}:{}{}", param.key, type, param.kind == ParamKind::Optional ? "?" : "");
    }
    }
    return "?";
}

std::string_view reply_name(ReplyKind kind)
{
    switch (kind) {
    case ReplyKind::Json: return "json";
    case ReplyKind::Null: return "null";
    case ReplyKind::Bytes: return "bytes";
    }
    return "?";
}

std::string command_map_typescript(
    std::span<CommandDef const> definitions, std::span<host::EventDecl const> events, std::span<host::HostCommandDecl const> commands)
{
    std::string out = "// Generated from the native command table, the host's events and its namespaces' commands. Do\n"
                      "// not edit: change the definition (src/app/commands/, src/app/host_events.hpp, a namespace's\n"
                      "// table), then run `build/nuvra-commands --typescript`, which writes this file.\n\n"
                      "import type { Channel, HostEvent } from './host';\n";
    Records records;
    for (auto const& definition : definitions) {
        for (auto const& param : definition.row.params) {
            if (param.record)
                collect_shape(*param.record->shape, records, Role::Read);
            // Channel messages travel from the native side to the page, so their records count as
            // answered although the channel is a parameter.
            if (param.message)
                collect(*param.message, records, Role::Answered);
        }
        if (definition.row.result)
            collect(*definition.row.result, records, Role::Answered);
    }
    for (auto const& event : events)
        collect(*event.payload, records, Role::Answered);
    for (auto const& command : commands) {
        for (auto const& param : command.params)
            if (param.type)
                collect(*param.type, records, param.channel ? Role::Answered : Role::Read);
        if (command.result)
            collect(*command.result, records, Role::Answered);
    }
    // Goes through the list, not the roles map, whose order follows memory addresses and could
    // differ between runs.
    for (auto const* shape : records.shapes) {
        out += '\n';
        out += record_interface(*shape, records.roles.at(shape));
    }

    out += "\n/**\n * Every application command: the payload the page sends and the value it gets back.\n"
           " * Each comment gives the command's mode, the parameters it reads in order (injected ones\n"
           " * included) and its reply.\n */\nexport interface NativeCommands {\n";
    for (auto const& definition : definitions) {
        auto const& row = definition.row;
        std::vector<std::string> params;
        for (auto const& param : row.params)
            params.push_back(param_notation(param));
        out += fmt::format("\t/** {}({}) -> {}{} */\n", row.mode == Mode::Async ? "async" : "sync", fmt::join(params, ", "),
            reply_name(row.reply), row.called_by_page ? "" : "; not called by the page");
        out += fmt::format("\t{}: {{ args: {}; result: {} }};\n", row.name, payload_type(row), result_type(row));
    }
    out += "}\n\nexport type NativeCommandName = keyof NativeCommands;\n";

    out += "\n/** Every event the host sends the page, with its payload. */\nexport interface HostEvents {\n";
    for (auto const& event : events)
        out += fmt::format("\t'{}': {};\n", event.name, typescript(*event.payload));
    out += "}\n";

    out += "\n/** Every host-namespace command the page may call: its payload and its reply. */\nexport interface HostCommands {\n";
    // The key holds a colon and a bar, so it must be quoted to be a valid property name. A command
    // without a result type is shown as replying null.
    for (auto const& command : commands)
        out += fmt::format("\t'plugin:{}|{}': {{ args: {}; result: {} }};\n", command.ns, command.name, host_payload_type(command),
            command.result ? typescript(*command.result) : std::string("null"));
    out += "}\n\nexport type HostCommandName = keyof HostCommands;\n";
    return out;
}

std::expected<void, std::string> write_command_map(std::filesystem::path const& file, std::string const& map)
{
    // Beside the file and renamed over it, so a failed run never leaves it empty or cut.
    auto temporary = file;
    // The process id keeps two runs from writing the same temporary file. Staying in the target's
    // directory keeps the rename within one directory.
    temporary += fmt::format(".{}.tmp", ::getpid());
    {
        // The inner block closes the stream before the rename. Binary mode keeps newlines as they
        // are.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << map;
        // Pushes buffered text out now, so that a failed write, such as on a full disk, shows in
        // the stream's state below.
        out.flush();
        if (!out) {
            // Cleanup uses its own error code, so a failed removal neither throws nor hides the
            // error being reported.
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return std::unexpected(fmt::format("cannot write {}", temporary.string()));
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    // When the rename fails the old map is still in place, and only the temporary file is removed.
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(fmt::format("cannot replace {}: {}", file.string(), error.message()));
    }
    return {};
}

}
