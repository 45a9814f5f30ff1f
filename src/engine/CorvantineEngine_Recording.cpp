// Recording of the output and the clients' clock offset.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "layout/CorvLayout.h"
#include "engine/CorvantineEngine.h"
#include "synth/common/LogText.h"
#include "synth/server/QX_FileAccess.h"

#include <sndfile.h>

CorvantineEngine::RecordResult CorvantineEngine::startRecording(const std::string& path,
                                                                const std::string& format,
                                                                int bitDepth,
                                                                const ReplyAddress* caller) {
    RecordResult r;
    r.path = path;
    if (mRecordWriter.load() != nullptr) {
        r.error = "already recording";
        return r;
    }
    // No device manager in this build: the configured figures are the output.
    const double rate = double(mCurrentConfig.sampleRate);
    const int channels = mCurrentConfig.numOutputChannels < 2 ? mCurrentConfig.numOutputChannels : 2;

    // Refused before anything is made, each with the reason a client can
    // act on: a format word the recorder does not write must not turn into
    // a WAV file under that name.
    if (path.empty()) {
        r.error = "no path given: name the file to record to (the first argument)";
        return r;
    }
    std::string fmt = format;
    for (char& c : fmt) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (fmt != "wav" && fmt != "flac") {
        r.error = "unsupported format \"" + format + "\": the recorder writes \"wav\" or \"flac\"";
        return r;
    }
    if (RecordWriter::formatFor(fmt, bitDepth) == 0) {
        r.error = "unsupported format/bitDepth: " + format + "/" + std::to_string(bitDepth) +
                  (fmt == "flac" ? " (flac takes 16 or 24)" : " (wav takes 16, 24 or 32)");
        return r;
    }

    // Where the client may write, and under which names, is judged before
    // anything is looked at; the reasons after it name the client's path.
    std::string refusal;
    const std::optional<QX_JudgedPath> openPath = QX_AllowPath(path.c_str(), caller, QX_FileUse::Write, &refusal);
    if (openPath)
        refusal = QX_WriteNameRefusal(path.c_str(), fmt == "flac" ? SF_FORMAT_FLAC : SF_FORMAT_WAV);
    if (!refusal.empty()) {
        r.error = refusal;
        return r;
    }

    // Only into a folder that is there: a client's path must not make
    // folders anywhere the server may write, the root of the file system
    // included. The folder is opened as the writer will open it, beneath
    // the root: a look by its name would follow a folder swapped for a link.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::string name;
    const int folder = QX_OpenFolderOf(*openPath, &name);
    const int folderError = errno;
    if (folder >= 0) ::close(folder);
    if (!parent.empty() && folder < 0 && (folderError == ENOENT || folderError == ENOTDIR)) {
        r.error = "cannot write " + path + ": " +
                  (folderError == ENOTDIR ? "\"" + parent.string() + "\" is not a folder"
                                          : "the folder \"" + parent.string() + "\" does not exist");
        return r;
    }
    if (!mRecordThread.isRunning()) mRecordThread.start();

    auto* writer = new RecordWriter(*openPath, fmt, bitDepth, rate, channels, mRecordThread,
                                    int(rate) * 10);
    if (!writer->openedOk()) {
        r.error = "cannot write " + path + ": " + writer->openError();
        delete writer;
        return r;
    }
    // Fully built before either source can see it.
    mRecordWriter.store(writer);
    attachRecordingToSource();
    mRecordPath = path;
    r.success = true;
    std::fprintf(stderr, "[recording] started: %s (%s, %dbit, %.0fHz, %dch)\n", LogShown(path).c_str(),
                 LogShown(format).c_str(), bitDepth, rate, channels);
    return r;
}

CorvantineEngine::RecordResult CorvantineEngine::stopRecording() {
    RecordResult r;
    r.path = mRecordPath;
    RecordWriter* writer = nullptr;
    {
        // Not while a driver change hands the writer on.
        std::lock_guard<std::mutex> lock(mRecordSourceMutex);
        writer = mRecordWriter.exchange(nullptr);
        if (writer == nullptr) {
            r.error = "not recording";
            return r;
        }
        // Each detach returns only once no block can still be writing into
        // it, so the writer can be finished and closed safely afterwards.
        mHeadlessDriver.detachRecordWriter();
        mAudioCallback.detachRecordWriter();
    }
    const RecordWriter::Outcome kept = writer->finish();
    delete writer;
    std::fprintf(stderr, "[recording] stopped: %s\n", LogShown(mRecordPath).c_str());
    if (kept.ok) {
        r.success = true;
    } else {
        // The file holds what was written before the failure; say so rather
        // than answer success for a recording that lost its end.
        const double rate = double(mCurrentConfig.sampleRate);
        char keptText[96];
        std::snprintf(keptText, sizeof keptText, "%.3f s (%lld frames)",
                      rate > 0.0 ? double(kept.frames) / rate : 0.0, static_cast<long long>(kept.frames));
        r.error = "recording failed: " + kept.error + "; kept " + keptText + " in " + mRecordPath;
    }
    mRecordPath.clear();
    return r;
}

void CorvantineEngine::setClockOffset(double seconds) {
    uint8_t* base = get_shared_memory_base();
    if (base == nullptr) return;
    const double ms = std::trunc(seconds * 1000.0);
    // Out-of-range and NaN values would make the conversion undefined.
    if (!(ms >= double(INT32_MIN) && ms <= double(INT32_MAX))) return;
    const int32_t word = static_cast<int32_t>(ms);
    std::memcpy(base + GLOBAL_OFFSET_START, &word, sizeof word);
}
