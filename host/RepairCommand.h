// zudaZezede --repair FILE...: finishing AVI files left unfinished, from the command line.
#pragma once

#include <string>
#include <vector>

namespace zz {

// Repairs each file and prints one line per file; returns 0 when every file is valid now.
int RepairFiles(const std::vector<std::string>& files);

} // namespace zz
