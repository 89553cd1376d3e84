#include "app/commands.hpp"

#include "app/managed_states.hpp"
#include "audio_v3/recording/delivery/config.hpp"

namespace nuvra::app {

namespace {

namespace delivery = audio_v3::recording::delivery;

template<typename T>
Outcome json_outcome(std::expected<T, std::string> result)
{
    if (!result)
        return std::unexpected(result.error());
    return Answer { to_json(*result) };
}

std::expected<void, std::string> register_delivery_config(CommandDispatcher& d)
{
    if (auto r = d.register_command_body("audio_v3_delivery_configure", CommandBody([](CommandArgs& args) -> Outcome {
            auto input = delivery::decode_config_input(args.record("config").json());
            if (!input)
                return std::unexpected(input.error());
            return json_outcome(delivery::configure(args.state<ConfigManager>("state"), *input));
        }));
        !r)
        return r;
    if (auto r = d.register_command_body("audio_v3_delivery_clear", CommandBody([](CommandArgs& args) -> Outcome {
            return json_outcome(delivery::clear(args.state<ConfigManager>("state")));
        }));
        !r)
        return r;
    return d.register_command_body("audio_v3_delivery_status", CommandBody([](CommandArgs& args) -> Outcome {
        return json_outcome(delivery::status(args.state<ConfigManager>("state")));
    }));
}

}

std::expected<void, std::string> register_command_bodies(CommandDispatcher& dispatcher)
{
    if (auto r = register_delivery_config(dispatcher); !r)
        return r;
    return {};
}

}
