// The summary as lines a person takes in at a glance: a head line with the end, a
// timeline of the phases and first frames, then one aligned table per track.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/pacelens/analysis/analysis.h"

namespace pacelens::analysis {

// A row of such a table: "  label" in the label column, then each cell right-aligned in
// a column of its own (an empty cell left blank), e.g. "  fps (mean)  25.00  25.00".
std::string TableRow(std::string_view label, const std::vector<std::string>& cells);
// A table's head line: its name, then the columns' names over the cells.
std::string TableHead(std::string_view name, const std::vector<std::string>& columns);

// end is the end reason as a person reads it ("ended by server").
std::vector<std::string> SummaryLines(const Summary& s, std::string_view end, int exitStatus);

}  // namespace pacelens::analysis
