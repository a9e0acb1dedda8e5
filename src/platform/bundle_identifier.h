#pragma once

// The identifier of the application bundle the running executable belongs to.
// Any thread may call these.

#include <optional>
#include <string>
#include <string_view>

namespace corvend_remote::platform {

// The main bundle's identifier as the platform reports it, read afresh on every call;
// nullopt when the executable is not inside a bundle or the bundle names no identifier.
std::optional<std::string> main_bundle_identifier();

// "<X>.app/Contents/Info.plist" of the innermost bundle enclosing `executable_path`
// (an absolute path); nullopt when no component pair "<X>.app/Contents" encloses it.
std::optional<std::string> enclosing_bundle_info_plist(std::string_view executable_path);

// The CFBundleIdentifier string of an XML property list, XML entities decoded; nullopt when
// the key is missing, its value is not a string, or the value is malformed.
std::optional<std::string> bundle_identifier_from_info_plist(std::string_view xml);

}  // namespace corvend_remote::platform
