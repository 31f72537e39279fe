/*
 * Sends the queued files to the store from one background thread, one object per pass, with a
 * fresh scan and a fresh read of the credentials before each. Small files go in one request,
 * larger ones in parts whose progress is saved after each acknowledgement, so a restart goes on
 * where it stopped. An object enters the ledger after the store was asked about it or a matching
 * copy was found there. The outcome of a send decides what follows: go on, look again shortly,
 * back off, or leave the object for the next start. The client pointer is shared with the stopping
 * thread and changes only under the lock.
 */
#include "Uploader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <set>

#include "Credentials.h"
#include "base/FileHandle.h"
#include "base/Thread.h"

namespace zz {

namespace {

constexpr int64_t KMinPartBytes = int64_t(5) << 20; // S3's smallest part but the last
constexpr int64_t KMaxPartBytes = int64_t(64) << 20;
constexpr double KIdleLook = 2.0; // seconds between two looks for work when there is none
// A request the store refuses as wrong (not for the credentials, the bucket or its load) this
// many times leaves its object for the next start, so that one object does not block the rest.
constexpr int KRefusalsToSkip = 3;

// The wall clock, not a steady one, since the result is compared with the files' modification
// times.
int64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Counts in units of 2^20 bytes: 1572864 gives "1.5 MB".
std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1 << 20));
    return text;
}

std::string ClockText(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&time, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// Tells a plain MD5 from other ETags, such as the "hex-N" of a multipart object, which must not be
// compared with a file's MD5.
bool IsMd5(const std::string& etag) {
    return etag.size() == 32 && std::all_of(etag.begin(), etag.end(),
                                            [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Fills the whole range or fails. A read may return less than asked, hence the loop; a return of 0
// means the file ends before the range does, which the callers take as a file that changed.
bool ReadAt(int fd, uint8_t* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = PReadSome(fd, data + done, size - done, offset + off_t(done));
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// Returns the complaint, or an empty string for a usable name.
std::string ValidBucket(const std::string& bucket) {
    if (bucket.size() < 3 || bucket.size() > 63)
        return "Bucket \"" + bucket + "\" is not a bucket name (3 to 63 characters)";
    for (const unsigned char c : bucket)
        if (!(std::islower(c) != 0 || std::isdigit(c) != 0 || c == '-' || c == '.'))
            return "Bucket \"" + bucket +
                   "\" is not a bucket name (lower-case letters, digits, '-' and '.')";
    return {};
}

} // namespace

// Reports the first problem found, or an empty string when the settings can be used.
std::string CheckUploadSettings(const TUploadSettings& settings) {
    const std::string& endpoint = settings.Target.Endpoint;
    const bool https = endpoint.starts_with("https://");
    if (!https && !endpoint.starts_with("http://"))
        return "Endpoint \"" + endpoint + "\" is not an http:// or https:// URL";
    if (endpoint.size() <= (https ? 8u : 7u))
        return "Endpoint \"" + endpoint + "\" names no host";
    if (std::string error = ValidBucket(settings.Target.Bucket); !error.empty())
        return error;
    if (settings.Target.Region.empty())
        return "Region is empty";
    // The vehicle is the first segment of every key, so it must already be in the form KeySegment
    // would give it. Changing it silently would send the objects under a name nobody configured.
    if (settings.Vehicle.empty() || KeySegment(settings.Vehicle) != settings.Vehicle)
        return "Vehicle \"" + settings.Vehicle +
               "\" cannot begin a key (empty, a '/', a control character or a leading '.')";
    // The upper bound also limits memory, since the buffer holds a whole part.
    if (settings.PartBytes < KMinPartBytes || settings.PartBytes > KMaxPartBytes)
        return "PartSizeMB must be 5 to 64";
    if (settings.StateDir.empty())
        return "no directory for the upload's state";
    return {};
}

TUploader::TUploader(TUploadSettings settings, TUploadSources sources,
                     std::shared_ptr<TUploadHealth> health)
    : FSettings(std::move(settings)), FSources(std::move(sources)), FHealth(std::move(health)),
      FMultipartPath(FSettings.StateDir + "/multipart") {
    if (!FHealth)
        FHealth = std::make_shared<TUploadHealth>();
    // Started last, because Run uses the settings, the sources and FHealth from its first lines
    // on.
    FThread = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

TUploader::~TUploader() {
    Stop();
}

// Can be called again after it has finished: the thread is then no longer joinable and nothing
// happens.
void TUploader::Stop() {
    if (!FThread.joinable())
        return;
    // Before Interrupt(), so that the client, asking whether it is cancelled, already gets true;
    // the other way round it could carry on with its transfer.
    FThread.request_stop();
    {
        std::lock_guard lock(FLock);
        if (FClient)
            FClient->Interrupt();
    }
    // Outside the lock, because Run takes FLock on its way out and would otherwise wait for this
    // thread forever.
    FThread.join();
}

// The predicate is always false, so only the time or a stop request ends the wait, not a stray
// wake-up. Returns false when the thread should end.
bool TUploader::Pause(std::stop_token& stop, double seconds) {
    std::unique_lock lock(FLock);
    FWake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
    return !stop.stop_requested();
}

// Each pass looks at the disk, prepares the client, sends at most one object and acts on the
// result. Scanning anew every time means that ring parts overwritten meanwhile drop out and new
// events take their place ahead of the parts.
void TUploader::Run(std::stop_token stop) {
    LowerThisThreadPriority(10);
    MakeDirectory(FSettings.StateDir);
    if (const int error = FLedger.Open(FSettings.StateDir + "/sent"); error < 0)
        FHealth->Notice("the list of objects sent (" + FSettings.StateDir +
                        "/sent) cannot be read (" + std::strerror(-error) +
                        "): the store is asked again which objects it holds");
    // A failed load may leave fields behind, and a leftover key would be taken for an upload under
    // way.
    if (!LoadMultipart(FMultipartPath, FMultipart))
        FMultipart = {};

    std::minstd_rand random(static_cast<unsigned>(NowNs()));
    TS3Limits limits;
    limits.MaxSendBytesPerSecond = FSettings.MaxBytesPerSecond;
    limits.StallSeconds = FSettings.StallSeconds;
    std::unique_ptr<TS3Client> client;
    // Stop() may reach for the client until the thread lets go of it.
    struct TForget {
        TUploader& Uploader;
        std::unique_ptr<TS3Client>& Client;
        // Declared after client and so destroyed before it, on the early returns too. Clearing the
        // pointer and destroying the client under one lock keeps Stop() from calling into a client
        // that is gone.
        ~TForget() {
            std::lock_guard lock(Uploader.FLock);
            Uploader.FClient = nullptr;
            Client.reset();
        }
    } forget{*this, client};
    TS3Credentials inUse;
    // Both live as long as this thread: a skipped key is not tried again until the next start.
    std::map<std::string, int> refusals;
    std::set<std::string> skipped;
    int failures = 0;
    bool credentialsWrong = false;

    while (!stop.stop_requested()) {
        TUploadScan scan = ScanUploads(FSources, FSettings.Vehicle, FLedger, NowNs());
        // Gets the keys of everything on the disk, sent or not, so that lines of files still
        // present are kept.
        FLedger.Compact(scan.Keys);
        if (FSettings.DeleteAfterUpload)
            for (const std::string& folder : scan.SentEvents)
                RemoveEvent(folder);
        std::erase_if(scan.Items,
                      [&](const TUploadItem& item) { return skipped.count(item.Key) != 0; });
        FHealth->QueuedObjects.store(scan.Items.size());
        FHealth->QueuedBytes.store(scan.Bytes);
        FHealth->QueuedEvents.store(scan.Events);
        FHealth->QueuedParts.store(scan.Parts);
        // Read at every look: a file put right needs no restart, and a key rotated is used at once.
        TS3Credentials credentials;
        std::string error;
        if (!ReadCredentials(FSettings.CredentialsFile, FSettings.Profile, credentials, error)) {
            {
                // Without usable credentials the old client goes as well, so the next good read
                // builds a new one.
                std::lock_guard lock(FLock);
                FClient = nullptr;
                client.reset();
            }
            Problem(error);
            credentialsWrong = true;
            if (!Pause(stop, 10))
                break;
            continue;
        }
        if (credentialsWrong) {
            // What the store says of them is known at the next request.
            credentialsWrong = false;
            Working("the credentials file can be used");
        }
        // The client is kept as long as the credentials stay the same, because its connection
        // stays open between requests. After a failed read it is null and is built again even if
        // the keys did not change.
        if (!client || credentials.AccessKey != inUse.AccessKey ||
            credentials.SecretKey != inUse.SecretKey ||
            credentials.SessionToken != inUse.SessionToken) {
            inUse = credentials;
            auto fresh =
                std::make_unique<TS3Client>(FSettings.Target, std::move(credentials), limits,
                                            [&stop] { return stop.stop_requested(); });
            // The lock covers the swap, in which the previous client is destroyed, so Stop() sees
            // either the old client alive or the new one.
            std::lock_guard lock(FLock);
            client = std::move(fresh);
            FClient = client.get();
        }
        if (scan.Items.empty()) {
            if (!Pause(stop, KIdleLook))
                break;
            continue;
        }

        // An upload under way goes first: its parts are on the store already.
        std::size_t next = 0;
        if (!FMultipart.Key.empty()) {
            // Looked up by key alone; whether size, time and inode still match the saved upload is
            // for SendParts to decide.
            const auto found =
                std::find_if(scan.Items.begin(), scan.Items.end(),
                             [&](const auto& item) { return item.Key == FMultipart.Key; });
            if (found != scan.Items.end()) {
                next = std::size_t(found - scan.Items.begin());
            } else {
                // Its file is gone or changed, or it was sent: the store may drop the parts.
                client->Abort(FMultipart.Key, FMultipart.UploadId);
                FMultipart = {};
                ::unlink(FMultipartPath.c_str());
            }
        }
        const TUploadItem& item = scan.Items[next];
        // Emptied before each send, so that what stands here afterwards concerns this object and
        // not an earlier one.
        FLastRefusal.clear();
        const TResult result = Send(*client, item);
        // Before the result is judged: a transfer cut off by the stop must not count as a failure
        // or a refusal.
        if (stop.stop_requested())
            break;
        switch (result) {
        case TResult::rSent:
            failures = 0;
            refusals.erase(item.Key);
            break;
        // No pause, as the link is not at fault; the next scan shows what the disk holds now.
        case TResult::rGone:
            FHealth->Lost.Add();
            break;
        // A short wait lets the writer get on, then the next scan picks up the new size and time.
        case TResult::rChanged:
            if (!Pause(stop, 0.5))
                return;
            break;
        case TResult::rFailed: {
            // The count rises only when a refusal was noted, so a dead link, however long, never
            // makes an object skipped. At the third refusal the object is left and the next one is
            // tried without a pause.
            if (!FLastRefusal.empty() && ++refusals[item.Key] >= KRefusalsToSkip) {
                skipped.insert(item.Key);
                FHealth->Notice(client->Name(item.Key) + " is refused by the store (" +
                                FLastRefusal + "): left for the next start");
                break;
            }
            ++failures;
            // 1, 2, 4 ... seconds up to the cap, each somewhat shortened at random, so that a
            // fleet coming back into coverage together does not try in step.
            const double cap = std::max(1, FSettings.RetryMaxSeconds);
            // The first failure waits 1 second, the fourth 8, and with a cap of 300 the tenth
            // gives 512 and is cut to 300. Limiting the shift to 20 keeps it within the integer's
            // range however long the outage lasts.
            const double pause = std::min(cap, double(int64_t(1) << std::min(failures - 1, 20)));
            const double spread = std::uniform_real_distribution<double>(0.75, 1.0)(random);
            if (!Pause(stop, pause * spread))
                return;
            break;
        }
        }
    }
}

// Asks the open descriptor, not the path, so it speaks of the very bytes being read. Called after
// a read, it shows whether the file was altered up to then.
bool TUploader::StillSame(int fd, const TUploadItem& item) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_size == item.Size && st.st_ino == item.Inode &&
           int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec == item.ModifiedNs;
}

// The file is opened first and the ring asked afterwards: if the slots still hold the part's
// frames then, the file just opened is that part.
TUploader::TResult TUploader::Send(TS3Client& client, const TUploadItem& item) {
    TFileHandle file(OpenRegularFile(item.Path, O_RDONLY | O_CLOEXEC));
    if (!file.Valid() || !PartStillHeld(FSources, item)) {
        if (item.Camera >= 0)
            FHealth->Notice("camera " + FSources.Cameras[std::size_t(item.Camera)].Layout.Camera +
                            ": part " + item.Path + " was written again by the ring before it " +
                            "was sent (" + client.Name(item.Key) + ")");
        else
            FHealth->Notice("event " + item.Event + ": " + item.Path +
                            " was removed before it was sent");
        return TResult::rGone;
    }
    if (!StillSame(file.Get(), item))
        return TResult::rChanged;
    // A file with an upload under way goes to SendParts even if it is small enough for one
    // request, for example after PartBytes was raised from 8 to 64 MB; there the upload is resumed
    // or given up.
    if (item.Size > FSettings.PartBytes || FMultipart.Key == item.Key)
        return SendParts(client, item, file.Get());
    return SendWhole(client, item, file.Get());
}

TUploader::TResult TUploader::SendWhole(TS3Client& client, const TUploadItem& item, int fd) {
    // Holds the whole file, which Send limits to PartBytes. An empty file works too: nothing is
    // read and an empty body is sent.
    FBuffer.resize(std::size_t(item.Size));
    if (!ReadAt(fd, FBuffer.data(), FBuffer.size(), 0) || !StillSame(fd, item))
        return TResult::rChanged;
    const std::span<const uint8_t> body(FBuffer.data(), FBuffer.size());
    const std::string md5 = Md5Hex(body);
    // Already there: sent before a power cut took the ledger's line.
    const TS3Reply before = client.Head(item.Key);
    // Only silence or a server error stops here. A 404 is the normal case, and a 403 may just mean
    // that the key cannot be read, so both go on to the upload.
    if (!before.Answered || before.Status >= 500)
        return Failed(before);
    // Size and MD5 must both match. An ETag that is not the MD5 of the file never does, and the
    // file is then sent again.
    const bool there =
        before.Status == 200 && before.ContentLength == item.Size && before.ETag == md5;
    if (!there) {
        // The question to the store took time, in which the ring may have reached this part.
        if (!PartStillHeld(FSources, item))
            return TResult::rGone;
        const TS3Reply put = client.Put(item.Key, body, item.ContentType);
        if (!put.Ok())
            return Failed(put);
        FHealth->Bytes.Add(uint64_t(item.Size));
        // An ETag is comparable only if it has the form of an MD5 and the store did not encrypt
        // with its own keys; otherwise the check is left out.
        if (IsMd5(put.ETag) && !put.Encrypted && put.ETag != md5)
            return Failed(put, "the store's MD5 of " + client.Name(item.Key) +
                                   " differs from the file's");
        if (const TResult confirmed = Confirm(client, item, md5); confirmed != TResult::rSent)
            return confirmed;
    }
    return Sent(client, item);
}

// Asks the store what it holds under the key after an upload. The size must match in any case; the
// checksum is compared only when both sides have one and the object is not encrypted with the
// store's keys.
TUploader::TResult TUploader::Confirm(TS3Client& client, const TUploadItem& item,
                                      const std::string& etag) {
    const TS3Reply confirm = client.Head(item.Key);
    if (confirm.Status == 200) {
        if (confirm.ContentLength != item.Size ||
            (!etag.empty() && !confirm.Encrypted && !confirm.ETag.empty() && confirm.ETag != etag))
            return Failed(confirm, "the store holds " + client.Name(item.Key) +
                                       " with another size or checksum than the file's");
        return TResult::rSent;
    }
    // A key its owner may write but not read (a fleet's write-only policy): the answer to the
    // upload, which checked every byte's MD5, is the confirmation.
    if (confirm.Answered && confirm.Status == 403)
        return TResult::rSent;
    // Also reached when the object is not found or no answer came; the object then stays in the
    // queue.
    return Failed(confirm);
}

// Leaves FMultipart in place when a request fails for a passing reason, so the next pass repeats
// only the part that failed. It is dropped when the file changed or went, when the store no longer
// knows the upload, or when the result turns out wrong.
TUploader::TResult TUploader::SendParts(TS3Client& client, const TUploadItem& item, int fd) {
    // Every mark of the file must agree with the saved state, or parts of two different files
    // would be joined into one object. The part size is checked too, as it comes from a file on
    // the disk and sizes the buffer.
    const bool resuming = FMultipart.Key == item.Key && FMultipart.Path == item.Path &&
                          FMultipart.Size == item.Size &&
                          FMultipart.ModifiedNs == item.ModifiedNs &&
                          FMultipart.Inode == item.Inode && FMultipart.PartBytes >= KMinPartBytes &&
                          FMultipart.PartBytes <= KMaxPartBytes;
    // A resumed upload keeps the size it began with, even if the setting changed since; otherwise
    // the offsets would no longer meet the parts already sent.
    const int64_t partBytes = resuming ? FMultipart.PartBytes : FSettings.PartBytes;
    // Rounded up: 20 MiB in parts of 8 MiB makes 3, of 8, 8 and 4 MiB.
    const int32_t count = int32_t((item.Size + partBytes - 1) / partBytes);
    FBuffer.resize(std::size_t(partBytes));
    // Tells the store to drop the parts and forgets the upload in memory and on the disk. The
    // answer to the abort is not looked at, so this works without a link as well.
    auto giveUp = [&] {
        client.Abort(FMultipart.Key, FMultipart.UploadId);
        FMultipart = {};
        ::unlink(FMultipartPath.c_str());
    };

    if (resuming) {
        // Said only for an upload found at the start; retries within this run come through here
        // too and would repeat it.
        if (!FMultipart.Parts.empty() && !FResumeSaid) {
            FHealth->Notice("resuming " + client.Name(item.Key) + ": " +
                            std::to_string(FMultipart.Parts.size()) + " of " +
                            std::to_string(count) + " parts were sent before");
        }
    } else {
        // The key is the same but the file is not, so the parts on the store are of no use.
        if (!FMultipart.Key.empty())
            giveUp();
        // Already there whole: sent before a power cut took the ledger's line. Its ETag is the
        // parts' MD5s' MD5: reading the file tells without sending it again.
        const TS3Reply before = client.Head(item.Key);
        if (!before.Answered || before.Status >= 500)
            return Failed(before);
        // The number after the '-' is the count of parts. With another count the ETag cannot
        // match, and reading the whole file is spared.
        if (before.Status == 200 && before.ContentLength == item.Size &&
            before.ETag.ends_with("-" + std::to_string(count))) {
            std::vector<std::string> md5s;
            for (int32_t n = 1; n <= count; ++n) {
                const int64_t offset = int64_t(n - 1) * partBytes;
                const std::size_t size = std::size_t(std::min(partBytes, item.Size - offset));
                if (!ReadAt(fd, FBuffer.data(), size, offset))
                    return TResult::rChanged;
                md5s.push_back(Md5Hex({FBuffer.data(), size}));
            }
            // The file is checked after the last read, so the MD5s belong to the file that was
            // queued.
            if (StillSame(fd, item) && MultipartETag(md5s) == before.ETag)
                return Sent(client, item);
        }
        const TS3Reply create = client.CreateMultipart(item.Key, item.ContentType);
        if (!create.Ok())
            return Failed(create);
        const std::string uploadId = XmlValue(create.Body, "UploadId");
        if (uploadId.empty())
            return Failed(create, "the store gave no upload id for " + client.Name(item.Key));
        FMultipart = {item.Key,   item.Path, item.Size, item.ModifiedNs,
                      item.Inode, partBytes, uploadId,  {}};
        // Saved before the first part is sent: if the id were lost, the parts could be neither
        // used nor aborted.
        SaveState();
    }
    FResumeSaid = true;

    // Starts after the last acknowledged part. If all were sent before, the loop does not run and
    // only the completion is left.
    for (int32_t n = int32_t(FMultipart.Parts.size()) + 1; n <= count; ++n) {
        const int64_t offset = int64_t(n - 1) * partBytes;
        const std::size_t size = std::size_t(std::min(partBytes, item.Size - offset));
        // Checked for every part, because a change in the middle would leave an object made of old
        // and new bytes.
        if (!ReadAt(fd, FBuffer.data(), size, offset) || !StillSame(fd, item)) {
            giveUp();
            return TResult::rChanged;
        }
        if (!PartStillHeld(FSources, item)) {
            giveUp();
            return TResult::rGone;
        }
        const std::span<const uint8_t> body(FBuffer.data(), size);
        const std::string md5 = Md5Hex(body);
        const TS3Reply reply = client.PutPart(item.Key, FMultipart.UploadId, n, body);
        if (!reply.Ok()) {
            if (reply.Code == "NoSuchUpload") {
                // The store forgot the upload (it cleans up old ones): it starts anew.
                FMultipart = {};
                ::unlink(FMultipartPath.c_str());
            }
            return Failed(reply);
        }
        // The part is not recorded, so the next try sends it again under the same number, which
        // replaces it on the store.
        if (IsMd5(reply.ETag) && reply.ETag != md5)
            return Failed(reply, "the store's MD5 of part " + std::to_string(n) + " of " +
                                     client.Name(item.Key) + " differs from the file's");
        // Completion needs an ETag for each part; if the store gave none, the part's MD5 stands
        // in.
        FMultipart.Parts.push_back({n, md5, reply.ETag.empty() ? md5 : reply.ETag});
        SaveState();
        FHealth->Bytes.Add(size);
        Working();
    }

    // The last look before the object becomes visible under its key: until completion the parts
    // can still be dropped without a trace.
    if (!StillSame(fd, item) || !PartStillHeld(FSources, item)) {
        giveUp();
        return TResult::rGone;
    }
    std::vector<TS3Part> parts;
    std::vector<std::string> md5s;
    for (const TMultipartState::TPart& part : FMultipart.Parts) {
        parts.push_back({part.Number, part.ETag});
        md5s.push_back(part.Md5);
    }
    // Built from the MD5s of the bytes read here, not from the store's ETags, so that the
    // comparison is an independent one.
    const std::string etag = MultipartETag(md5s);
    const TS3Reply complete = client.Complete(item.Key, FMultipart.UploadId, parts);
    // Ok() also wants an empty error code, which matters here: S3 can answer a completion with
    // status 200 and an error in the body.
    if (!complete.Ok()) {
        // An earlier completion whose answer was lost: the object is there.
        if (complete.Code == "NoSuchUpload") {
            // The id is dead whether or not the object is there. If it is not, the next pass
            // begins a new upload.
            FMultipart = {};
            ::unlink(FMultipartPath.c_str());
            const TS3Reply there = client.Head(item.Key);
            if (there.Status == 200 && there.ContentLength == item.Size && there.ETag == etag)
                return Sent(client, item);
        }
        return Failed(complete);
    }
    const TResult confirmed = Confirm(client, item, etag);
    // Without a noted refusal, as when the link broke, the state is kept. The next pass then finds
    // all parts sent, completes again, gets NoSuchUpload and recognises the finished object by its
    // size and ETag.
    if (confirmed == TResult::rFailed && !FLastRefusal.empty()) {
        // The store holds something else under the key: the upload is made again.
        FMultipart = {};
        ::unlink(FMultipartPath.c_str());
    }
    if (confirmed != TResult::rSent)
        return confirmed;
    FMultipart = {};
    ::unlink(FMultipartPath.c_str());
    return Sent(client, item);
}

// A failed write does not stop the upload, it only costs the chance to resume after a restart. It
// is reported once per run, not for every part.
void TUploader::SaveState() {
    if (const int error = SaveMultipart(FMultipartPath, FMultipart); error < 0 && !FStateFailed) {
        FStateFailed = true;
        FHealth->Notice("the upload's state cannot be written to " + FMultipartPath + " (" +
                        std::strerror(-error) + "): an upload cut short starts again");
    }
}

TUploader::TResult TUploader::Sent(TS3Client& client, const TUploadItem& item) {
    // A ledger that cannot be written does not undo the success: the entry is in memory, and after
    // a restart the question to the store finds the object.
    if (const int error = FLedger.Add(item); error < 0 && !FLedgerFailed) {
        FLedgerFailed = true;
        FHealth->Notice("the list of objects sent cannot be written (" +
                        std::string(std::strerror(-error)) +
                        "): after a restart the store is asked again");
    }
    FHealth->Objects.Add();
    FHealth->LastSuccess.store(NowNs() / 1'000'000'000);
    Working();
    // A part gets a notice of its own; an event gets one for all its files, with the manifest,
    // which is queued last. The key is cut after its last '/', so "car/events/E1/event.json" is
    // shown as "car/events/E1/".
    if (item.Camera >= 0)
        FHealth->Notice("camera " + FSources.Cameras[std::size_t(item.Camera)].Layout.Camera +
                        ": part sent to " + client.Name(item.Key) + " (" +
                        Megabytes(uint64_t(item.Size)) + ")");
    else if (item.EventEnd)
        FHealth->Notice("event " + item.Event + " sent to " +
                        client.Name(item.Key.substr(0, item.Key.rfind('/') + 1)));
    return TResult::rSent;
}

// With a text the caller has found the answer itself wrong, and that counts as a refusal of this
// object. Without one the reply is sorted into a message that says where to look. Returns rFailed
// in both cases, so callers can return it directly.
TUploader::TResult TUploader::Failed(const TS3Reply& reply, const std::string& text) {
    FHealth->Failures.Add();
    if (!text.empty()) {
        FLastRefusal = text;
        Problem(text);
        return TResult::rFailed;
    }
    const std::string& bucket = FSettings.Target.Bucket;
    const std::string status = reply.Text();
    std::string problem;
    // The codes are tested before the bare 403, since several of them come with that status and
    // say more. The answer to a HEAD has no body and so no code, and ends up with the general
    // message.
    if (!reply.Answered)
        problem = "no answer from " + FSettings.Target.Endpoint + " (" + reply.Error + ")";
    else if (reply.Code == "SignatureDoesNotMatch")
        problem = "the store refuses the secret key (" + status +
                  "): check aws_secret_access_key in " + FSettings.CredentialsFile;
    else if (reply.Code == "InvalidAccessKeyId")
        problem = "the store does not know the access key (" + status +
                  "): check aws_access_key_id in " + FSettings.CredentialsFile;
    else if (reply.Code == "RequestTimeTooSkewed")
        problem = "the recorder's clock is too far from the store's (" + status + ")";
    else if (reply.Code == "NoSuchBucket")
        problem = "the bucket " + bucket + " does not exist on " + FSettings.Target.Endpoint +
                  " (" + status + ")";
    else if (reply.Status == 403)
        problem = "the store denies access to the bucket " + bucket + " (" + status + ")";
    else
        problem = "the store answers " + status;
    // Wrong for this object alone: neither the link, the credentials, the bucket nor the load.
    if (reply.Answered && reply.Status >= 400 && reply.Status < 500 && reply.Status != 403 &&
        reply.Status != 404 && reply.Status != 408 && reply.Status != 429)
        FLastRefusal = status;
    Problem(problem);
    return TResult::rFailed;
}

// The same text again is silent, so an outage with many retries leaves one notice and not
// hundreds. A different text during the same outage is reported but keeps the time at which the
// trouble began.
void TUploader::Problem(const std::string& text) {
    if (text == FProblem)
        return;
    if (FProblem.empty()) {
        FHealth->FailingSince.store(NowNs() / 1'000'000'000);
        char queued[96];
        std::snprintf(queued, sizeof queued, "%llu objects (%s) wait",
                      static_cast<unsigned long long>(FHealth->QueuedObjects.load()),
                      Megabytes(FHealth->QueuedBytes.load()).c_str());
        FHealth->Notice("cannot send: " + text + "; " + queued + ", tried again later");
    } else {
        FHealth->Notice("still cannot send: " + text);
    }
    FProblem = text;
    FHealth->SetProblem(text);
}

// Costs nothing while all is well, so it can be called after each part and each object. The notice
// comes first because it still needs FailingSince, which is reset at the end.
void TUploader::Working(const std::string& what) {
    if (FProblem.empty())
        return;
    FHealth->Notice(what + " (failing since " + ClockText(FHealth->FailingSince.load()) + ")");
    FProblem.clear();
    FHealth->SetProblem({});
    FHealth->FailingSince.store(0);
}

// Does not report failure: a folder that could not be removed is still there at the next scan,
// which offers it again.
void TUploader::RemoveEvent(const std::string& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr)
        return;
    // The names are gathered before anything is deleted, as removing entries while readdir walks
    // the folder may upset the listing.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    ::closedir(listing);
    for (const std::string& name : names)
        ::unlink((folder + "/" + name).c_str());
    // rmdir succeeds only on an empty folder, so if a file could not be deleted or a subfolder is
    // inside, the folder stays and no removal is announced.
    if (::rmdir(folder.c_str()) == 0)
        FHealth->Notice("event " + folder.substr(folder.rfind('/') + 1) +
                        " removed here: the store confirmed every file (DeleteAfterUpload)");
}

} // namespace zz
