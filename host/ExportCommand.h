// zudaZezede export: one camera's recording of a time span into a file of its own.
#pragma once

#include "CommandLine.h"

namespace zz {

// Runs the export the options describe: the exit status.
int RunExport(const THostOptions& options);

} // namespace zz
