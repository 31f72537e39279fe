// The uploader: sends the finished events and the chosen cameras' closed parts to an
// S3-compatible store, on a thread of its own at a low priority, over a link that may drop,
// stall or refuse at any moment. What was sent and an upload under way are kept on the disk,
// so a stop, a crash or a power cut neither sends a confirmed object again nor starts a large
// one from its beginning.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "S3Client.h"
#include "UploadQueue.h"
#include "base/Health.h"

namespace zz {

// The [Upload] section.
struct TUploadSettings {
    TS3Target Target;
    std::string Vehicle;            // the first segment of every key
    int64_t MaxBytesPerSecond = 0;  // 0: no cap
    bool DeleteAfterUpload = false; // events only: a part belongs to the ring
    std::string CredentialsFile;
    std::string Profile = "default";
    std::string StateDir;                 // the ledger and the multipart state
    int64_t PartBytes = int64_t(8) << 20; // a multipart upload's part; larger files go in parts
    int32_t RetryMaxSeconds = 300;        // the longest pause between two tries
    int32_t StallSeconds = 60;            // a transfer moving nothing this long is given up
};

// Why the settings cannot work; empty when they can.
std::string CheckUploadSettings(const TUploadSettings& settings);

class TUploader {
  public:
    // Starts the thread at once; it reads the credentials and looks for work itself.
    TUploader(TUploadSettings settings, TUploadSources sources,
              std::shared_ptr<TUploadHealth> health);
    ~TUploader();
    TUploader(const TUploader&) = delete;
    TUploader& operator=(const TUploader&) = delete;

    // Ends a transfer under way at once (a multipart upload resumes at the next start).
    void Stop();

  private:
    enum class TResult { rSent, rGone, rChanged, rFailed };

    void Run(std::stop_token stop);
    // Waits up to seconds, or until the stop; false on the stop.
    bool Pause(std::stop_token& stop, double seconds);
    TResult Send(TS3Client& client, const TUploadItem& item);
    TResult SendWhole(TS3Client& client, const TUploadItem& item, int fd);
    TResult SendParts(TS3Client& client, const TUploadItem& item, int fd);
    // The store holds the object as sent (size, and the ETag when it is the MD5s' own).
    TResult Confirm(TS3Client& client, const TUploadItem& item, const std::string& etag);
    TResult Sent(TS3Client& client, const TUploadItem& item);
    // The multipart upload's state on the disk, after each part the store acknowledged.
    void SaveState();
    // A failed request: its problem in one line, logged only when it differs from the last;
    // text, when set, says what was wrong with an answer that looked right.
    TResult Failed(const TS3Reply& reply, const std::string& text = {});
    void Problem(const std::string& text);
    // Sending works (or what failed is mended): the problem is over, said in one line.
    void Working(const std::string& what = "sending again");
    bool StillSame(int fd, const TUploadItem& item) const;
    void RemoveEvent(const std::string& folder);

    const TUploadSettings FSettings;
    const TUploadSources FSources;
    std::shared_ptr<TUploadHealth> FHealth;
    TSentLedger FLedger;
    std::string FMultipartPath;
    TMultipartState FMultipart;   // the upload under way, or Key empty
    std::vector<uint8_t> FBuffer; // one part: all the memory the uploader's data takes
    std::string FProblem;         // the problem last logged
    // Why the store refused the object being sent as wrong in itself; empty: it did not.
    std::string FLastRefusal;
    bool FResumeSaid = false;   // the resumption of the upload found at the start was logged
    bool FLedgerFailed = false; // its write failing was logged
    bool FStateFailed = false;  // the multipart state's write failing was logged

    std::mutex FLock;             // guards FClient against Stop()
    TS3Client* FClient = nullptr; // the thread's client, interrupted by Stop()
    std::condition_variable_any FWake;
    std::jthread FThread;
};

} // namespace zz
