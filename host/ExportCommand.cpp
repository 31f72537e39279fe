// zudaZezede export: one camera's recording of a time span into a file of its own.
#include "ExportCommand.h"

#include <cstdio>

namespace zz {

int RunExport(const THostOptions&) {
    std::fputs("export: not built yet\n", stderr);
    return 1;
}

} // namespace zz
