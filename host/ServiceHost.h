// The Linux service host: command line, systemd unit, signals, service thread, event loop.
#pragma once

namespace zz {

// Runs the program: the exit status.
int RunServiceHost(int argc, char** argv);

} // namespace zz
