#include "shell/launcher_assets.hpp"

#include "url/url.hpp"
#include "vuro_assets.hpp"

namespace vuro::shell {
namespace {

std::string_view content_type_for(std::string_view path) {
  // A case-sensitive suffix match: "a.HTML" is served as application/octet-stream.
  auto ends_with = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".js")) return "text/javascript; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

const assets::File* find_file(std::string_view path) {
  // A linear search comparing the whole path, so "/index.html?x" or "/INDEX.html" finds nothing.
  for (const auto& file : assets::launcher_files()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace

desktop::SchemeResponse serve_launcher_file(const desktop::SchemeRequest& request) {
  std::string path = "/index.html";
  if (auto parsed = url::Url::parse(request.url); parsed.ok() && parsed->path() != "/") {
    path = parsed->path();
  }
  const assets::File* file = find_file(path);
  if (!file) file = find_file("/index.html");
  desktop::SchemeResponse response;
  response.status = 200;
  // The type comes from the file actually served, so a fallback for "/img/x.png" is sent as
  // text/html.
  response.content_type = std::string(content_type_for(file->path));
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::string(file->bytes);
  return response;
}

}  // namespace vuro::shell
