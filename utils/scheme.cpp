#include "utils/scheme.h"

namespace pacelens {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// name begins with prefix (lower case), in any case.
bool beginsWith(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (lower(name[i]) != prefix[i]) return false;
  }
  return true;
}

// The families whose other names are taken by their beginning, each with its plain scheme.
constexpr SchemeId kTakenByBeginning[] = {SchemeId::kHttp, SchemeId::kWs, SchemeId::kKmp};

}  // namespace

const Scheme* FindScheme(std::string_view name) {
  for (const Scheme& s : kSchemes) {
    if (name.size() == s.name.size() && beginsWith(name, s.name)) return &s;
  }
  return nullptr;
}

const Scheme* FindSchemeOrFamily(std::string_view name) {
  if (const Scheme* s = FindScheme(name)) return s;
  for (SchemeId id : kTakenByBeginning) {
    if (beginsWith(name, SchemeOf(id).name)) return &SchemeOf(id);
  }
  return nullptr;
}

}  // namespace pacelens
