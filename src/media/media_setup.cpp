#include "media/media_setup.hpp"

namespace lumevra::media {

void register_media_commands(Dispatcher&) {}

void create_engines(const Result<std::filesystem::path>&, const std::filesystem::path&) {}

}  // namespace lumevra::media
