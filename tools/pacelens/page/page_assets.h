// The page's text around its data, built from page.html with the chart library's script
// and style inlined (embed.cmake).
#pragma once

#include <string_view>

namespace pacelens::page {

extern const std::string_view kPageHead;  // up to the data
extern const std::string_view kPageTail;  // after it

}  // namespace pacelens::page
