#include "app/command_typescript.hpp"

#include "app/command_definition.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace nuvra::app {

namespace {

std::string_view member_type(RecordMember const& member)
{
    switch (member.type) {
    case MemberType::Text: return "string";
    case MemberType::Bool: return "boolean";
    case MemberType::Count: return "number";
    case MemberType::Bytes: return "number[]";
    case MemberType::Record: return member.record->name;
    }
    return "unknown";
}

// Every record the commands read, nested ones before the records that hold them.
void collect_shape(RecordShape const& shape, std::vector<RecordShape const*>& out)
{
    if (std::ranges::find(out, &shape) != out.end())
        return;
    for (auto const& member : shape.members)
        if (member.type == MemberType::Record)
            collect_shape(*member.record, out);
    out.push_back(&shape);
}

std::string record_interface(RecordShape const& shape)
{
    std::string out = fmt::format("export interface {} {{\n", shape.name);
    for (auto const& member : shape.members) {
        if (member.optional)
            out += fmt::format("\t{}?: {} | null;\n", member.name, member_type(member));
        else
            out += fmt::format("\t{}: {};\n", member.name, member_type(member));
    }
    return out + "}\n";
}

std::string payload_type(CommandRow const& row)
{
    std::vector<std::string> members;
    for (auto const& param : row.params) {
        std::string_view type;
        switch (param.kind) {
        case ParamKind::App:
        case ParamKind::State: continue;
        case ParamKind::RawRequest: return "ArrayBuffer | Uint8Array";
        // The dispatcher takes any channel; its messages are typed by the page that reads them.
        case ParamKind::Channel: type = "Channel<never>"; break;
        case ParamKind::Required:
        case ParamKind::Optional:
            type = param.type == ValueType::Text ? "string" : param.type == ValueType::Bool ? "boolean"
                                                                                            : param.record->name;
            break;
        }
        if (param.kind == ParamKind::Optional)
            members.push_back(fmt::format("{}?: {} | null", param.key, type));
        else
            members.push_back(fmt::format("{}: {}", param.key, type));
    }
    if (members.empty())
        return "Record<string, never>";
    return fmt::format("{{ {} }}", fmt::join(members, "; "));
}

std::string result_type(CommandDef const& definition)
{
    switch (definition.row.reply) {
    case ReplyKind::Null: return "null";
    case ReplyKind::Bytes: return "ArrayBuffer";
    case ReplyKind::Json: return std::string(definition.ts_result);
    }
    return "unknown";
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
        std::string_view type = param.type == ValueType::Text ? "text"
            : param.type == ValueType::Bool                   ? "bool"
            : param.record                                    ? param.record->name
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

std::string command_map_typescript()
{
    std::string out = "// Generated from the native command table. Do not edit: change the command's definition in\n"
                      "// src/app/commands/, then run `build/nuvra-commands --typescript > <this file>`.\n\n"
                      "import type { Channel } from './host';\n";
    std::vector<RecordShape const*> shapes;
    for (auto const& definition : command_definitions())
        for (auto const& param : definition.row.params)
            if (param.record)
                collect_shape(*param.record, shapes);
    for (auto const* shape : shapes)
        out += "\n" + record_interface(*shape);

    out += "\n/**\n * Every application command: the payload the page sends and the value it gets back.\n"
           " * Each comment gives the command's mode, the parameters it reads in order (injected ones\n"
           " * included) and its reply.\n */\nexport interface NativeCommands {\n";
    for (auto const& definition : command_definitions()) {
        auto const& row = definition.row;
        std::vector<std::string> params;
        for (auto const& param : row.params)
            params.push_back(param_notation(param));
        out += fmt::format("\t/** {}({}) -> {}{} */\n", row.mode == Mode::Async ? "async" : "sync", fmt::join(params, ", "),
            reply_name(row.reply), row.called_by_page ? "" : "; not called by the page");
        out += fmt::format("\t{}: {{ args: {}; result: {} }};\n", row.name, payload_type(row), result_type(definition));
    }
    out += "}\n\nexport type NativeCommandName = keyof NativeCommands;\n";
    return out;
}

}
