#include "shell/common/open_target.hpp"

#include <fmt/format.h>

namespace lumevra {

Result<std::string> open_target(const json& args, std::string_view key) {
    auto missing = [&] { return Error(fmt::format("missing or invalid argument `{}`", key)); };
    if (!args.is_object()) return missing();
    auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_string()) return missing();
    std::string target = it->get<std::string>();
    if (auto with = args.find("with"); with != args.end() && !with->is_null()) {
        std::string program = with->is_string() ? with->get<std::string>() : json_compact(*with);
        return Error(fmt::format("Not allowed to open url {} with {}", target, program));
    }
    return target;
}

}  // namespace lumevra
