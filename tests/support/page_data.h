// The data a --report page embeds, read back the way the tests check it.
#pragma once

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pacelens::testing {

// The JSON of the page's data script in html; null when there is none (no page yet).
inline nlohmann::json PageDataOf(std::string_view html) {
  constexpr std::string_view open = "<script id=\"data\" type=\"application/json\">";
  const size_t at = html.find(open);
  if (at == std::string_view::npos) return nullptr;
  const size_t from = at + open.size();
  const size_t to = html.find("</script>", from);
  if (to == std::string_view::npos) return nullptr;
  return nlohmann::json::parse(html.substr(from, to - from), nullptr, false);
}

// The same from the page file at path.
inline nlohmann::json PageData(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return PageDataOf(html);
}

}  // namespace pacelens::testing
