// Video mode's repair of the AVI files a crash left unfinished, on a thread beside recording.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zz {

// Looks at every part file (Part*.avi) of the record directories once and repairs those left
// unfinished, on a thread of its own, so that the first frames are recorded without waiting.
// The files it repairs are never the ones being written: the frame handler claims a file
// before it replaces it.
class TAVIRepairs {
  public:
    explicit TAVIRepairs(std::vector<std::string> dirs);
    // Stops the thread; a file whose scan is under way is left for the next start.
    ~TAVIRepairs();
    TAVIRepairs(const TAVIRepairs&) = delete;
    TAVIRepairs& operator=(const TAVIRepairs&) = delete;

    // The frame handler is about to replace path: it is not repaired from now on, and a repair
    // of it under way is given up (or, past its scan, finished) before this returns.
    void Claim(const std::string& path);

  private:
    void Run(std::stop_token stop);
    void Repair(const std::string& path, std::stop_token stop);

    const std::vector<std::string> FDirs;
    std::mutex FLock;              // guards FClaimed, FCurrent and FDone
    std::condition_variable FLeft; // FCurrent changed
    std::set<std::string> FClaimed;
    std::string FCurrent; // the file being repaired
    bool FDone = false;
    std::atomic<bool> FGiveUp{false}; // written by the handler's thread: stop scanning FCurrent
    std::jthread FThread;             // last: stopped before the fields above go
};

} // namespace zz
