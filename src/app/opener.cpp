/*
 * Starts the opener as a child with null input and leaves its reaping to the child handle, never
 * waiting.
 */
#include "app/opener.hpp"

#include "sys/process.hpp"

namespace lumevra {

Status open_with_desktop(const std::string& argument) {
    SpawnOptions o;
    o.program = "xdg-open";
    o.args = {argument};
    o.stdin_mode = Stdio::Null;
    auto child = spawn(o);
    if (!child) return std::move(child).error();
    child->reap_in_background();
    return {};
}

}  // namespace lumevra
