#pragma once
// Files from disk: content type from the name, Last-Modified and
// If-Modified-Since, single byte ranges, folders answered by their index.html
// or a listing. A FileServer reaches nothing outside its folder: ".." is
// refused, encoded or not, and links that leave the folder are not followed.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "server/internal/httpserver/http.h"

namespace tarvio::httpserver {

// Serves the files below `root` under the request's (decoded) path.
Handler FileServer(std::filesystem::path root);

// Serves one file (a trusted path chosen by the program).
void ServeFile(Request& request, Response& response, const std::filesystem::path& file);

// The type for a file name's extension; "" when unknown.
std::string ContentTypeForName(std::string_view name);

}  // namespace tarvio::httpserver
