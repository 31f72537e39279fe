// Thread helpers shared by the recorder's background threads.
#include "Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace zz {

void LowerThisThreadPriority(int steps) {
    // On Linux the nice value belongs to the thread, so PRIO_PROCESS with the thread's id
    // changes this thread alone. -1 is a valid nice value: errno tells a failure apart.
    const pid_t thread = ::gettid();
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice + steps);
}

} // namespace zz
