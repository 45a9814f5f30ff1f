// The world's worker for the preparation stage of large staged commands,
// and the store of messages held behind the command in flight.

#include "synth/server/QX_BackgroundStages.h"

#include "synth/common/LogText.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/common/QX_OSCUtil.h"
#include "synth/server/QX_HostMemory.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_ReplyAddress.h"
#include "synth/server/QX_SequencedCommand.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

namespace qx_background_stages_file {
namespace {

// Held messages: what the inbound ring can bring in a few blocks, so that
// the store is never what stops a client (input waits in its ring first).
constexpr size_t kHeldBytes = size_t(4) << 20;
// Held messages performed per block once nothing is in flight: more than
// the inbound ring hands over per block, so the store empties.
constexpr int kReplayPerBlock = 256;
// Replies a preparation stage sends (failures), kept until it is installed.
constexpr size_t kCapturedBytes = 16384;
constexpr uint32 kFreeSlots = 256;
// Clients whose held messages are counted one by one; more at once are
// counted together (and then every "/sync" waits its turn).
constexpr uint32 kHeldClients = 16;

const char* gCommandName = nullptr;
thread_local bool tOnWorker = false;
int gStageDepth = 0;

// A held message, or (size 0) a staged command that a message let past the
// one in flight made: it goes in flight in its turn.
struct HeldHeader {
    uint32 size;
    ReplyAddress reply;
    QX_SequencedCommand* cmd;
    const char* cmdName;
};

struct HeldClient {
    ReplyAddress reply;
    uint32 count;  // 0: a free entry
};

size_t Padded(size_t inSize) { return (inSize + 3) & ~size_t(3); }

} // namespace

// Outside the unnamed namespace: the worker record, which has external
// linkage, keeps one.
enum class StageError { None, Code, Exception, Unknown };

} // namespace qx_background_stages_file

struct QX_BackgroundWorker {
    World* world = nullptr;
    std::thread thread;
    std::atomic<uint32> wake{0};
    std::atomic<uint32> submitted{0};
    std::atomic<uint32> finished{0};
    std::atomic<bool> exit{false};

    // Memory to give back, queued by the audio thread: returning pages to
    // the system costs time in proportion to their number.
    void* frees[qx_background_stages_file::kFreeSlots] = {};
    std::atomic<uint32> freeHead{0};
    std::atomic<uint32> freeTail{0};

    // Written by the audio thread before `submitted` is raised, read by the
    // worker after; the worker's results are read after `finished`.
    QX_SequencedCommand* job = nullptr;
    const char* cmdName = nullptr;
    ReplyAddress reply{};
    // The job's Stage2 leaves the world alone: other clients pass it.
    bool passable = false;
    bool stage2Passed = false;
    qx_background_stages_file::StageError error = qx_background_stages_file::StageError::None;
    int errorCode = 0;
    char errorText[512] = {};
    char captured[qx_background_stages_file::kCapturedBytes] = {};
    size_t capturedLen = 0;
    bool capturedLost = false;

    // Audio thread only.
    char* held = nullptr;
    size_t heldRead = 0;
    size_t heldWrite = 0;
    bool replaying = false;
    bool installing = false;
    // Who has messages held: every held message is counted in its client's
    // entry or, when the entries ran out, in `heldUncounted`.
    qx_background_stages_file::HeldClient heldClients[qx_background_stages_file::kHeldClients] = {};
    uint32 heldUncounted = 0;
};

namespace qx_background_stages_file {
namespace {

QX_BackgroundWorker* WorkerOf(const World* inWorld)
{
    return inWorld && inWorld->hw ? inWorld->hw->mBackground : nullptr;
}

// The reply function a command has while its stage runs on the worker.
void CaptureReply(ReplyAddress* inReply, char* inBuf, int inSize)
{
    auto* w = static_cast<QX_BackgroundWorker*>(inReply->mReplyData);
    if (inSize <= 0)
        return;
    const size_t need = sizeof(uint32) + static_cast<size_t>(inSize);
    if (w->capturedLen + need > sizeof w->captured) {
        w->capturedLost = true;
        return;
    }
    const uint32 size = static_cast<uint32>(inSize);
    std::memcpy(w->captured + w->capturedLen, &size, sizeof size);
    std::memcpy(w->captured + w->capturedLen + sizeof size, inBuf, static_cast<size_t>(inSize));
    w->capturedLen += need;
}

void RunStage2(QX_BackgroundWorker* w)
{
    w->error = StageError::None;
    w->capturedLen = 0;
    w->capturedLost = false;
    try {
        w->stage2Passed = w->job->Stage2();
    } catch (int code) {
        w->error = StageError::Code;
        w->errorCode = code;
    } catch (const std::exception& e) {
        w->error = StageError::Exception;
        std::snprintf(w->errorText, sizeof w->errorText, "%s", e.what());
    } catch (...) {
        w->error = StageError::Unknown;
    }
}

void ReleaseQueued(QX_BackgroundWorker* w)
{
    uint32 tail = w->freeTail.load(std::memory_order_relaxed);
    const uint32 head = w->freeHead.load(std::memory_order_acquire);
    while (tail != head) {
        zfree(w->frees[tail % kFreeSlots]);
        ++tail;
        w->freeTail.store(tail, std::memory_order_release);
    }
}

void Wake(QX_BackgroundWorker* w)
{
    w->wake.fetch_add(1, std::memory_order_release);
    w->wake.notify_one();
}

void WorkerLoop(QX_BackgroundWorker* w)
{
    pthread_setname_np(pthread_self(), "WorldStages");
    tOnWorker = true;
    // Below the render and the gateway: on a busy machine the work waits,
    // not the sound.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    uint32 seen = 0;
    for (;;) {
        w->wake.wait(seen, std::memory_order_acquire);
        seen = w->wake.load(std::memory_order_acquire);
        ReleaseQueued(w);
        if (w->exit.load(std::memory_order_acquire))
            return;
        const uint32 job = w->submitted.load(std::memory_order_acquire);
        if (job != w->finished.load(std::memory_order_relaxed)) {
            RunStage2(w);
            w->finished.store(job, std::memory_order_release);
        }
    }
}

bool FailuresReported(const World* inWorld)
{
    return inWorld->mLocalErrorNotification <= 0 && inWorld->mErrorNotification != 0;
}

// The answers the dispatcher gives to a handler that threw, for a stage
// that threw later.
void ReportThrown(World* inWorld, ReplyAddress* inReply, const char* inName, StageError inKind, int inCode,
                  const char* inText)
{
    QXErr err = kQXErr_Failed;
    if (inKind == StageError::Exception) {
        qx_log("ERROR: %s threw std::exception: %s", inName, LogShown(inText).c_str());
        if (FailuresReported(inWorld)) {
            SendFailure(inReply, inName, inText);
            qx_log("FAILURE IN SERVER %s %s", inName, LogShown(inText).c_str());
        }
        return;
    }
    if (inKind == StageError::Code) {
        qx_log("ERROR: %s threw int exception: %d", inName, inCode);
        err = inCode;
    }
    if (err == kQXErr_None || !FailuresReported(inWorld))
        return;
    char text[kQXErrorTextSize];
    QX_ErrorString(err, text, sizeof text);
    SendFailure(inReply, inName, text);
    qx_log("WARNING: %s failed - %s", inName, text);
}

void Install(QX_BackgroundWorker* w)
{
    QX_SequencedCommand* cmd = w->job;
    w->job = nullptr;
    cmd->mReplyAddress = w->reply;
    w->installing = true;
    for (size_t at = 0; at < w->capturedLen;) {
        uint32 size;
        std::memcpy(&size, w->captured + at, sizeof size);
        SendReply(&cmd->mReplyAddress, w->captured + at + sizeof size, static_cast<int>(size));
        at += sizeof size + size;
    }
    if (w->capturedLost)
        qx_log("WARNING: %s: replies of its preparation did not all fit and were dropped\n", w->cmdName);

    const char* name = w->cmdName ? w->cmdName : "";
    if (w->error != StageError::None) {
        cmd->Delete();
        ReportThrown(w->world, &w->reply, name, w->error, w->errorCode, w->errorText);
    } else {
        try {
            cmd->FinishStages(w->stage2Passed);
        } catch (int code) {
            ReportThrown(w->world, &w->reply, name, StageError::Code, code, "");
        } catch (const std::exception& e) {
            ReportThrown(w->world, &w->reply, name, StageError::Exception, 0, e.what());
        } catch (...) {
            ReportThrown(w->world, &w->reply, name, StageError::Unknown, 0, "");
        }
    }
    w->installing = false;
}

bool Finished(const QX_BackgroundWorker* w)
{
    return w->finished.load(std::memory_order_acquire) == w->submitted.load(std::memory_order_relaxed);
}

// No command in flight and none held behind one.
bool NothingInFlight(const QX_BackgroundWorker* w) { return !w->job && w->heldRead == w->heldWrite; }

// The address of a message when it is one of the named ones.
bool AddressIs(const char* inData, int inSize, const char* inName)
{
    const size_t n = std::strlen(inName);
    return static_cast<size_t>(inSize) > n && std::memcmp(inData, inName, n + 1) == 0;
}

// Questions whose answer the command in flight cannot change, so that one
// client's long fill does not hold another's "/status" for as long. Only
// while nothing is held behind the command: a held message may change what
// they read ("/s_new" the counts of "/status"), and a reply of a held
// message to the same client must keep its place before theirs. The counts
// of "/status" move with a definitions command or a completion message,
// which the command runs when it is installed.
bool AnswersAtOnce(const QX_BackgroundWorker* w, const char* inData, int inSize)
{
    if (w->heldRead != w->heldWrite)
        return false;
    if (AddressIs(inData, inSize, "/version") || AddressIs(inData, inSize, "/rtMemoryStatus"))
        return true;
    if (!AddressIs(inData, inSize, "/status"))
        return false;
    const bool definitions = w->cmdName && std::strncmp(w->cmdName, "/d_", 3) == 0;
    return !definitions && w->job->mMsgSize == 0;
}

qx_background_stages_file::HeldClient* HeldEntryOf(QX_BackgroundWorker* w, const ReplyAddress& inReply)
{
    for (HeldClient& c : w->heldClients)
        if (c.count > 0 && c.reply == inReply)
            return &c;
    return nullptr;
}

void CountHeld(QX_BackgroundWorker* w, const ReplyAddress& inReply)
{
    if (HeldClient* c = HeldEntryOf(w, inReply)) {
        ++c->count;
        return;
    }
    for (HeldClient& c : w->heldClients) {
        if (c.count == 0) {
            c.reply = inReply;
            c.count = 1;
            return;
        }
    }
    ++w->heldUncounted;
}

// A client's message counted in its entry while it has one: its count can
// only be short of its held messages by those counted together.
void UncountHeld(QX_BackgroundWorker* w, const ReplyAddress& inReply)
{
    if (HeldClient* c = HeldEntryOf(w, inReply))
        --c->count;
    else if (w->heldUncounted > 0)
        --w->heldUncounted;
}

// "/sync" promises a client that everything it sent before is done, so it
// waits only for that client's own commands: another client's long fill
// must not hold it. It answers at once when the command in flight is
// another client's and nothing of its own is held (its earlier messages
// have then all been performed, in order).
bool SyncAnswersAtOnce(QX_BackgroundWorker* w, const char* inData, int inSize, const ReplyAddress* inReply)
{
    bool sync = AddressIs(inData, inSize, "/sync") || AddressIs(inData, inSize, "sync");
    if (!sync && inSize >= 4 && OSC_IsNumberAddress(inData)) {
        const int number = static_cast<signed char>(inData[3]);
        sync = number >= 0 && number < kNumCommandNumbers && gCmdArray[number]
            && gCmdArray[number]->mFunc == meth_sync;
    }
    if (!sync || !inReply || w->heldUncounted > 0 || HeldEntryOf(w, *inReply))
        return false;
    return !w->job || !(w->reply == *inReply);
}

// The command goes in flight: its Stage2 runs on the worker.
void StartJob(QX_BackgroundWorker* w, QX_SequencedCommand* inCmd, const char* inName)
{
    w->job = inCmd;
    w->cmdName = inName;
    w->reply = inCmd->mReplyAddress;
    w->passable = inCmd->OthersPassStage2();
    inCmd->mReplyAddress.mReplyFunc = CaptureReply;
    inCmd->mReplyAddress.mReplyData = w;
    w->submitted.fetch_add(1, std::memory_order_release);
    Wake(w);
}

// Room in the store for a record of inSize bytes after its header, made
// by moving what is left to the front; false when there is none.
bool RoomFor(QX_BackgroundWorker* w, size_t inSize)
{
    const size_t need = sizeof(HeldHeader) + Padded(inSize);
    if (w->heldWrite + need > kHeldBytes && w->heldRead > 0) {
        std::memmove(w->held, w->held + w->heldRead, w->heldWrite - w->heldRead);
        w->heldWrite -= w->heldRead;
        w->heldRead = 0;
    }
    return w->heldWrite + need <= kHeldBytes;
}

void Store(QX_BackgroundWorker* w, const HeldHeader& inHeader, const char* inData)
{
    CountHeld(w, inHeader.reply);
    std::memcpy(w->held + w->heldWrite, &inHeader, sizeof inHeader);
    if (inHeader.size)
        std::memcpy(w->held + w->heldWrite + sizeof inHeader, inData, inHeader.size);
    w->heldWrite += sizeof inHeader + Padded(inHeader.size);
}

// Another client's message passes the command in flight when that
// command's Stage2 leaves the world alone and nothing of the client's own
// waits (its order is kept); a staged command it makes waits its turn
// (BackgroundStages_Submit). Messages of a client not counted on its own
// wait as before.
bool PassesInFlight(const QX_BackgroundWorker* w, const ReplyAddress* inReply)
{
    return w->job && w->passable && inReply && !(w->reply == *inReply) && w->heldUncounted == 0
        && !HeldEntryOf(const_cast<QX_BackgroundWorker*>(w), *inReply);
}

// Performs held messages in order until one sends a command off again.
void Replay(QX_BackgroundWorker* w, int inLimit)
{
    for (int n = 0; n < inLimit && !w->job && w->heldRead < w->heldWrite; ++n) {
        HeldHeader header;
        std::memcpy(&header, w->held + w->heldRead, sizeof header);
        char* data = w->held + w->heldRead + sizeof header;
        w->heldRead += sizeof header + Padded(header.size);
        UncountHeld(w, header.reply);
        if (header.cmd) {
            StartJob(w, header.cmd, header.cmdName);
            continue;
        }
        // Late already: it starts with the block, not at an offset left
        // behind by the last timed message.
        w->world->mSampleOffset = 0;
        w->world->mSubsampleOffset = 0.f;
        w->replaying = true;
        PerformOSCMessage(w->world, static_cast<int>(header.size), data, &header.reply);
        w->replaying = false;
    }
    if (w->heldRead == w->heldWrite) {
        w->heldRead = w->heldWrite = 0;
        for (HeldClient& c : w->heldClients)
            c.count = 0;
        w->heldUncounted = 0;
    }
}

// The store is full: the audio thread waits for the command in flight and
// performs everything held. Only a flood of input comes here, since the
// input stops well before the store is full.
void Drain(QX_BackgroundWorker* w)
{
    while (w->job || w->heldRead < w->heldWrite) {
        if (w->job) {
            while (!Finished(w))
                std::this_thread::yield();
            Install(w);
        }
        Replay(w, INT32_MAX);
    }
}

} // namespace
} // namespace qx_background_stages_file

bool BackgroundStages_Start(World* inWorld)
{
    if (!inWorld || !inWorld->hw || inWorld->hw->mBackground)
        return false;
    auto* w = new (std::nothrow) QX_BackgroundWorker();
    if (!w)
        return false;
    w->world = inWorld;
    // Every held byte is written before it is read: the store is not filled,
    // so that its pages are touched only once messages are held (filling it
    // took most of a world's bring-up).
    try {
        w->held = static_cast<char*>(corvantine_heap_alloc(qx_background_stages_file::kHeldBytes));
    } catch (const std::exception&) {
        w->held = nullptr;
    }
    if (!w->held) {
        delete w;
        return false;
    }
    try {
        w->thread = std::thread(qx_background_stages_file::WorkerLoop, w);
    } catch (const std::exception&) {
        zfree(w->held);
        delete w;
        return false;
    }
    inWorld->hw->mBackground = w;
    return true;
}

void BackgroundStages_Stop(World* inWorld)
{
    QX_BackgroundWorker* w = qx_background_stages_file::WorkerOf(inWorld);
    if (!w)
        return;
    w->exit.store(true, std::memory_order_release);
    qx_background_stages_file::Wake(w);
    w->thread.join();
    qx_background_stages_file::ReleaseQueued(w);
    if (w->job)
        w->job->Delete();
    for (size_t at = w->heldRead; at < w->heldWrite;) {
        qx_background_stages_file::HeldHeader header;
        std::memcpy(&header, w->held + at, sizeof header);
        if (header.cmd)
            header.cmd->Delete();
        at += sizeof header + qx_background_stages_file::Padded(header.size);
    }
    zfree(w->held);
    inWorld->hw->mBackground = nullptr;
    delete w;
}

bool BackgroundStages_Submit(World* inWorld, QX_SequencedCommand* inCmd)
{
    using namespace qx_background_stages_file;
    QX_BackgroundWorker* w = WorkerOf(inWorld);
    if (!w || gStageDepth != 1)
        return false;
    if (w->job) {
        // Made by a message that passed the command in flight: it waits its
        // turn in the store, and its client's later messages behind it.
        if (!w->passable || !RoomFor(w, 0))
            return false;
        HeldHeader header;
        std::memset(&header, 0, sizeof header);
        header.reply = inCmd->mReplyAddress;
        header.cmd = inCmd;
        header.cmdName = gCommandName;
        Store(w, header, nullptr);
        return true;
    }
    StartJob(w, inCmd, gCommandName);
    return true;
}

void BackgroundStages_Free(World* inWorld, void* inPtr)
{
    if (!inPtr)
        return;
    QX_BackgroundWorker* w = qx_background_stages_file::WorkerOf(inWorld);
    const uint32 head = w ? w->freeHead.load(std::memory_order_relaxed) : 0;
    if (!w || head - w->freeTail.load(std::memory_order_acquire) >= qx_background_stages_file::kFreeSlots) {
        zfree(inPtr);
        return;
    }
    w->frees[head % qx_background_stages_file::kFreeSlots] = inPtr;
    w->freeHead.store(head + 1, std::memory_order_release);
    qx_background_stages_file::Wake(w);
}

void BackgroundStages_Poll(World* inWorld)
{
    QX_BackgroundWorker* w = qx_background_stages_file::WorkerOf(inWorld);
    if (!w)
        return;
    if (w->job && qx_background_stages_file::Finished(w))
        qx_background_stages_file::Install(w);
    if (!w->job)
        qx_background_stages_file::Replay(w, qx_background_stages_file::kReplayPerBlock);
}

bool BackgroundStages_Hold(World* inWorld, int inSize, const char* inData, const ReplyAddress* inReply)
{
    QX_BackgroundWorker* w = qx_background_stages_file::WorkerOf(inWorld);
    if (!w || w->replaying || w->installing || inSize <= 0)
        return false;
    if (qx_background_stages_file::NothingInFlight(w))
        return false;
    if (w->job && qx_background_stages_file::AnswersAtOnce(w, inData, inSize))
        return false;
    if (qx_background_stages_file::SyncAnswersAtOnce(w, inData, inSize, inReply))
        return false;
    if (qx_background_stages_file::PassesInFlight(w, inReply))
        return false;
    if (!qx_background_stages_file::RoomFor(w, static_cast<size_t>(inSize))) {
        qx_background_stages_file::Drain(w);
        return false;
    }
    qx_background_stages_file::HeldHeader header;
    std::memset(&header, 0, sizeof header);
    header.size = static_cast<uint32>(inSize);
    if (inReply)
        header.reply = *inReply;
    else
        header.reply.mReplyFunc = null_reply_func;
    qx_background_stages_file::Store(w, header, inData);
    return true;
}

bool BackgroundStages_AcceptsInput(const World* inWorld)
{
    const QX_BackgroundWorker* w = qx_background_stages_file::WorkerOf(inWorld);
    return !w || w->heldWrite - w->heldRead < qx_background_stages_file::kHeldBytes / 2;
}

bool BackgroundStages_Busy(const World* inWorld)
{
    const QX_BackgroundWorker* w = qx_background_stages_file::WorkerOf(inWorld);
    return w && w->job;
}

bool BackgroundStages_Idle(const World* inWorld)
{
    const QX_BackgroundWorker* w = qx_background_stages_file::WorkerOf(inWorld);
    return !w || qx_background_stages_file::NothingInFlight(w);
}

bool BackgroundStages_OnWorker() { return qx_background_stages_file::tOnWorker; }

void BackgroundStages_SetCommandName(const char* inName) { qx_background_stages_file::gCommandName = inName; }
const char* BackgroundStages_CommandName() { return qx_background_stages_file::gCommandName; }

int BackgroundStages_EnterStages() { return ++qx_background_stages_file::gStageDepth; }
void BackgroundStages_LeaveStages() { --qx_background_stages_file::gStageDepth; }
