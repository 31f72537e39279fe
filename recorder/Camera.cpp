// The camera object's construction, start and teardown: its settings, record sinks, shared
// frame block and capture session.
#include "Camera.h"

#include <algorithm>
#include <cstring>

#include "FrameFilesSink.h"
#include "SyncWindow.h"
#include "VideoPartsSink.h"
#include "base/Error.h"
#include "base/FileHandle.h"
#include "capture/Utils.h"

namespace zz {

namespace {

const char* const KDirError = "Не могу создать папку для записи ";

// A device name from the USB descriptor names a directory below Records. A name that a
// directory cannot hold, or that would climb out of Records, fails like a failed mkdir.
bool HoldableDirectoryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void CreateRecordDirectory(const std::string& path, bool holdable = true) {
    if (!holdable || MakeDirectory(path) < 0)
        throw TException(KDirError + path);
}

} // namespace

TCameraClass::TCameraClass(std::string name, TSettings& ini, TMoniker moniker,
                           const IGPSSource* gps, TSessionFactory sessionFactory)
    : FIni(ini), FName(std::move(name)), FMoniker(std::move(moniker)),
      FSessionFactory(std::move(sessionFactory)), FGPS(gps),
      FHealth(std::make_shared<TCameraHealth>(FName)) {}

TCameraClass::~TCameraClass() {
    Teardown();
}

void TCameraClass::StartCamera() {
    FFrameNumber.store(0, std::memory_order_relaxed);

    // The main record directory: as set, or Records/<device name> beside config.ini.
    std::string mainDir = FIni.ReadString(FName, "DirForRecords", "");
    if (mainDir.empty()) {
        std::string records = DirectoryOf(FIni.FileName()) + "/Records";
        CreateRecordDirectory(records);
        mainDir = records + "/" + FName;
        CreateRecordDirectory(mainDir, HoldableDirectoryName(FName));
        FIni.WriteString(FName, "DirForRecords", mainDir);
    }
    std::vector<std::string> dirs{mainDir};

    // Known before index.dat is opened: a camera that syncs makes the file durable.
    FSyncInterval = FIni.ReadInteger(FName, "SyncInterval", 1000);
    const bool durable = FSyncInterval > 0;
    FFrameNumber.store(FIndexFile.Open(mainDir + "/index.dat", durable), std::memory_order_relaxed);

    for (int n = 1; n <= 16; ++n) {
        std::string backup = FIni.ReadString(FName, "Backup" + std::to_string(n), "");
        if (backup.empty())
            break;
        dirs.push_back(std::move(backup));
    }

    FLongOfRecordPerSec = FIni.ReadInteger(FName, "LongOfRecordPerSec", 60);
    FIni.WriteInteger(FName, "LongOfRecordPerSec", FLongOfRecordPerSec);
    FPartSize = FIni.ReadInteger(FName, "PartSize", 0);
    FIni.WriteInteger(FName, "PartSize", FPartSize);
    FIni.WriteInteger(FName, "SyncInterval", FSyncInterval);

    TCameraSettings settings;
    settings.Width = FIni.ReadInteger(FName, "Width", -1);
    settings.Height = FIni.ReadInteger(FName, "Height", -1);
    settings.BitCount = FIni.ReadInteger(FName, "BitCount", -1);
    if (FIni.ReadString(FName, "OutputType", "").empty())
        FIni.WriteString(FName, "OutputType", "Original");
    settings.OutputType = StrToOutputType(FIni.ReadString(FName, "OutputType", ""));
    settings.Subtype = SubtypeFromName(FIni.ReadString(FName, "Type", ""));
    settings.DVRType = StrToDVRType(FIni.ReadString(FName, "DVRType", "FRAMES"));
    if (FIni.ReadString(FName, "DVRType", "").empty())
        FIni.WriteString(FName, "DVRType", "FRAMES");
    settings.FrameRate = 0;
    settings.AvgTimePerFrame = 0;

    std::vector<std::shared_ptr<TRecordDirHealth>> dirHealth;
    for (std::string& dir : dirs)
        dirHealth.push_back(std::make_shared<TRecordDirHealth>(std::move(dir)));
    // The main directory on a read-only card: it fails, the backups record.
    if (FIndexFile.ReadOnly())
        dirHealth.front()->State.Set(int(TDirState::dsFailing), DirFailureReason(EROFS));
    FHealth->SetDirs(dirHealth);

    FSession = FSessionFactory(TSessionContext{FIni, FName, FMoniker, *this, FHealth}, settings);
    FSession->BuildGraph();
    // Every frame's time, beside index.dat: a camera whose times cannot be kept on the disk
    // records all the same, its events then reach back only as far as this run.
    const TTimeIndexHeader times{RingLength(), int32_t(FSession->FAvgTimePerFrame / 10),
                                 FSession->FWidth, FSession->FHeight};
    // Video without parts records nothing, and has no frame time to keep either.
    const bool records = FSession->FDVRType != TDVRType::dtVideo || FPartSize >= 1;
    if (const int error =
            records ? FTimes.Open(mainDir + "/" + KTimeIndexName, times, FIndexFile.ReadOnly()) : 0;
        error < 0 && !FIndexFile.ReadOnly())
        FHealth->Notice(std::string(KTimeIndexName) + " cannot be kept in " + mainDir + " (" +
                        std::strerror(-error) + "): frame times are kept in memory only");
    const int32_t heldAtStart = FFrameNumber.load(std::memory_order_relaxed);
    // A number the ring never reaches is a damaged index.dat (a flipped top bit, another
    // program's file): the ring starts again at frame 1 rather than count from there.
    if (const int32_t held = FFrameNumber.load(std::memory_order_relaxed), ring = RingLength();
        ring >= 1 && (held < 0 || held > ring)) {
        FHealth->Notice("index.dat holds " + std::to_string(held) + ", outside the ring of " +
                        std::to_string(ring) + " frames: taken as damaged, the ring starts " +
                        "again at frame 1");
        FFrameNumber.store(0, std::memory_order_relaxed);
        FIndexFile.Write(0);
        if (durable)
            FIndexFile.Flush();
    }
    if (durable) {
        if (FSession->FDVRType != TDVRType::dtVideo)
            ResumeAfterSync(dirHealth);
        else // the part left unfinished is repaired in the background
            FHealth->Sync.Set(int(TSyncState::ssDurable));
        FSync = std::make_unique<TRecordSync>(
            dirHealth, FIndexFile, std::chrono::milliseconds(FSyncInterval), *FHealth, &FTimes);
    }
    StartSinks(std::move(dirHealth));
    // The slots the ring skipped at this start hold frames of an earlier lap or frames whose
    // times never reached the disk: none is known any more.
    if (const int32_t now = FFrameNumber.load(std::memory_order_relaxed), ring = RingLength();
        ring >= 1 && now != heldAtStart && heldAtStart >= 0 && heldAtStart <= ring && now >= 1)
        FTimes.Clear(heldAtStart % ring + 1, std::min(now, ring));
    if (FSync)
        FSync->Start();

    {
        std::lock_guard handler(FHandlerLock);
        FStopped.store(false);
    }
    CreateSharedFrame();
}

void TCameraClass::Teardown() {
    // 1. No frame handler call runs after this point, and none is under way.
    {
        std::lock_guard handler(FHandlerLock);
        FStopped.store(true);
    }
    // 2. Advance the ring to the next part, so a restart continues after the interrupted part.
    // A camera that syncs stops its sync thread instead, and moves index.dat only once what
    // the sinks finish is durable (step 3).
    const bool durable = FSyncInterval > 0;
    if (FSync)
        FSync->Stop();
    if (!durable && FIndexFile.IsOpen()) {
        const int32_t next = NextPartStart(FFrameNumber.load(std::memory_order_relaxed), FPartSize);
        FFrameNumber.store(next, std::memory_order_relaxed);
        FIndexFile.Write(next);
    }
    // 3. The sinks finish what they hold open (the AVI file of the part, whose repair of older
    // ones stops). A file that cannot be finished is left for the repair at the next start.
    for (TRecordDir& dir : FDirs) {
        try {
            dir.Sink->Finish();
        } catch (...) {
        }
    }
    const int32_t last = FFrameNumber.load(std::memory_order_relaxed);
    if (durable && FIndexFile.IsOpen()) {
        const int32_t next = NextPartStart(last, FPartSize);
        FFrameNumber.store(next, std::memory_order_relaxed);
        if (FSync) {
            FSync->Seal(next);
        } else {
            FIndexFile.Write(next);
            FIndexFile.Flush();
        }
    }
    FTimes.Store();
    // In video mode the next start opens the next part's file anew: the frames of the lap
    // before in the slots it skips are gone with it.
    // (A next part past the ring's end is frame 1's: the slots to the end are skipped.)
    if (const int32_t ring = FSession ? RingLength() : 0;
        ring >= 1 && FSession->FDVRType == TDVRType::dtVideo && last >= 0 && last < ring &&
        NextPartStart(last, FPartSize) > last)
        FTimes.Clear(last + 1, std::min(NextPartStart(last, FPartSize), ring));
    // 4. The shared frame block: it stays for the readers that hold it, and for the next start
    // to reuse.
    FSharedFrame = TSharedFrame();
    // 5. Sinks, latest frame and index.dat.
    FDirs.clear();
    FFrames.Clear();
    FSync.reset();
    FIndexFile.Close();
    FTimes.Close();
    // 6. The capture session: its stream has ended when this returns. Then the device.
    FSession.reset();
    FMoniker.reset();
    FHealth->State.Set(int(TCameraState::csStopped));
}

void TCameraClass::CreateSharedFrame() {
    TSharedFrame shared = TSharedFrame::Create(
        FName, SharedFrameCapacity(FSession->FWidth, FSession->FHeight, FSession->FBitCount),
        SharedFrameLockWait(FSession->FAvgTimePerFrame));
    // A camera that cannot share its frames records all the same; the operator is told once
    // per start.
    if (!shared.Valid() && !shared.Refusal().empty())
        FHealth->Notice("frames not shared: " + shared.Refusal());
    std::lock_guard handler(FHandlerLock); // between two frames
    FSharedFrame = std::move(shared);
}

void TCameraClass::ResumeAfterSync(const std::vector<std::shared_ptr<TRecordDirHealth>>& dirs) {
    std::vector<std::string> paths;
    for (const auto& dir : dirs)
        paths.push_back(dir->Path);
    const int32_t durable = FFrameNumber.load(std::memory_order_relaxed);
    const int32_t ring = RingLength();
    const TSyncWindow found =
        CheckSyncWindow(paths, durable, SyncWindowFrames(FSyncInterval, FSession->FFrameRate, ring),
                        ring, FPartSize, FSession->FOutputType == TOutputType::otJPG);
    if (found.Resume != durable) {
        FFrameNumber.store(found.Resume, std::memory_order_relaxed);
        FIndexFile.Write(found.Resume);
        FIndexFile.Flush();
    }
    FHealth->Sync.Set(int(TSyncState::ssDurable),
                      std::to_string(found.Kept) + " frames after the last sync kept, " +
                          std::to_string(found.Removed) + " damaged files removed");
}

void TCameraClass::StartSinks(std::vector<std::shared_ptr<TRecordDirHealth>> dirs) {
    const bool video = FSession->FDVRType == TDVRType::dtVideo;
    if (video) {
        // After a crash index.dat still names a frame of the part being recorded, whose file
        // was left unfinished: go on in the next part, as an orderly stop would have, so that
        // the first frame does not replace that file and the frames it holds. Looked at before
        // any repair starts.
        const int32_t last = FFrameNumber.load(std::memory_order_relaxed);
        if (std::any_of(dirs.begin(), dirs.end(), [&](const auto& dir) {
                return PartLeftUnfinished(dir->Path, last, FPartSize);
            })) {
            const int32_t next = NextPartStart(last, FPartSize);
            FFrameNumber.store(next, std::memory_order_relaxed);
            FIndexFile.Write(next);
            if (FSyncInterval > 0)
                FIndexFile.Flush();
        }
    }
    const TVideoFormat format{FSession->FWidth, FSession->FHeight,
                              int32_t(FSession->FAvgTimePerFrame / 10), FSession->FBitCount};
    const bool jpeg = FSession->FOutputType == TOutputType::otJPG;
    FDirs.clear();
    // Video is recorded in parts only: without them the frames go to the live view and the
    // shared block, and no directory counts a frame it never got.
    FNotRecording.clear();
    FLayout = TRingLayout{};
    if (video && FPartSize < 1) {
        FNotRecording = "DVRType=VIDEO records in parts only, and PartSize is " +
                        std::to_string(FPartSize) + ": set PartSize to 1 or more";
        return;
    }
    FLayout = TRingLayout{
        FName,
        {},
        video,
        FPartSize,
        TTimeIndexHeader{RingLength(), format.MicroSecPerFrame, format.Width, format.Height}};
    for (const auto& dir : dirs)
        FLayout.Dirs.push_back(dir->Path);
    for (auto& dir : dirs) {
        std::unique_ptr<IRecordSink> sink;
        if (video)
            sink = std::make_unique<TVideoPartsSink>(dir->Path, FPartSize, format);
        else
            sink = std::make_unique<TFrameFilesSink>(dir->Path, FPartSize, jpeg);
        FDirs.push_back({std::move(sink), std::move(dir)});
    }
}

} // namespace zz
