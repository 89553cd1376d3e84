#pragma once
// Where the save panel's answer points to on this machine.

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::document_export {

// The local path a URL names: only a "file" URL with a path (not an opaque URL) whose host
// is absent, empty or exactly "localhost". The path is percent-decoded and must be
// absolute; a query, a fragment or an encoded NUL make it no path. std::nullopt otherwise.
[[nodiscard]] std::optional<std::string> local_path_from_url(std::string_view url);

}
