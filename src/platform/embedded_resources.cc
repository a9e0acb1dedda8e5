#include "src/platform/embedded_resources.h"

#include <string_view>
#include <vector>

namespace corvend_remote::platform {
namespace {

// Path components as a path comparison sees them: repeated and trailing separators collapse,
// "." inside the path drops out, a leading "/" or "." stays significant.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

}  // namespace

std::span<const EmbeddedResource> embedded_resources() { return embedded_data::table(); }

std::optional<std::string_view> find_embedded_resource(std::string_view name) {
  const auto wanted = path_components(name);
  for (const EmbeddedResource& entry : embedded_resources()) {
    if (path_components(entry.name) == wanted) return entry.bytes;
  }
  return std::nullopt;
}

}  // namespace corvend_remote::platform
