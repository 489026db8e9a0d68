/*
 * Takes the address an open call names and passes it to the matching permission check. Both
 * allowed_ functions share open_target, which reads the string and refuses any `with` program; the
 * result then goes to the opener's grants or the shell's open pattern.
 */
#include "shell/common/open_target.hpp"

#include <fmt/format.h>

#include "context/grants.hpp"

namespace lumevra {

Result<std::string> required_string(const json& args, std::string_view key) {
    if (args.is_object()) {
        auto it = args.find(std::string(key));
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return Error(fmt::format("missing or invalid argument `{}`", key));
}

Result<std::string> open_target(const json& args, std::string_view key) {
    auto target = required_string(args, key);
    if (!target) return target;
    // This runs only once the target string was found, so a missing target is reported before a
    // `with` refusal; a null `with` counts as absent.
    if (auto with = args.find("with"); with != args.end() && !with->is_null()) {
        // A `with` that is not a string is quoted as compact JSON in the refusal.
        std::string program = with->is_string() ? with->get<std::string>() : json_compact(*with);
        return Error(fmt::format("Not allowed to open url {} with {}", *target, program));
    }
    return target;
}

Result<std::string> allowed_open_url(const AppContext& context, const json& args) {
    auto url = open_target(args, "url");
    if (!url) return url;
    if (auto allowed = opener_may_open(context.grants, *url, std::nullopt); !allowed) return std::move(allowed).error();
    return url;
}

Result<std::string> allowed_shell_open(const AppContext& context, const json& args) {
    auto path = open_target(args, "path");
    if (!path) return path;
    if (auto allowed = shell_may_open(context.shell.open, *path); !allowed) return std::move(allowed).error();
    return path;
}

}  // namespace lumevra
