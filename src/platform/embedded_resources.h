#pragma once

// The read-only resource directory built into the executable: the two job-definition
// templates and four script texts. Any thread may call these.

#include <optional>
#include <span>
#include <string_view>

namespace corvend_remote::platform {

struct EmbeddedResource {
  std::string_view name;
  std::string_view bytes;
};

// Every entry, in name order.
std::span<const EmbeddedResource> embedded_resources();

// The bytes of the entry whose name equals `name` compared as a path (component by component).
std::optional<std::string_view> find_embedded_resource(std::string_view name);

namespace embedded_data {
// The generated table behind embedded_resources().
std::span<const EmbeddedResource> table();
}  // namespace embedded_data

}  // namespace corvend_remote::platform
