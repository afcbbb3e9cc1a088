/*
 * Implements the header's C-style stream API on GStreamer. Each handle maps to a TGstStream
 * holding a playbin pipeline, its bus and the state the caller asked for. The handle table is
 * guarded by one recursive mutex. Every call's result code goes into a thread-local variable read
 * by BASS_ErrorGetCode. Bus messages are read lazily: each lookup by handle drains that stream's
 * bus, and a 100 ms main-thread timer drains all of them. ApplyState turns the caller's wish, end
 * of stream and buffering into PLAYING or PAUSED.
 */
#include "player/AudioLayer.h"

#include "base/MainThread.h"
#include "player/Playlists.h"

#include <QCoreApplication>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Per-handle state. Destruction sets the pipeline to NULL before dropping the references, so
// freeing a stream stops its output.
struct TGstStream {
    GstElement* Pipeline = nullptr;
    GstBus* Bus = nullptr;
    bool WantPlay = false; // the caller asked for playing
    bool Paused = false;   // the caller paused it
    bool Ended = false;    // end of stream or a failure while playing
    bool Rewound = false;  // a seek to the start that the pipeline has not finished yet
    int Buffering = 100;   // last buffering percent of the network queue
    // Rate and Channels stay 0 until ReadFormat finds caps on the audio pad.
    int Rate = 0;
    int Channels = 0;

    ~TGstStream()
    {
        if (Pipeline) {
            gst_element_set_state(Pipeline, GST_STATE_NULL);
            gst_object_unref(Pipeline);
        }
        if (Bus)
            gst_object_unref(Bus);
    }
};

// Guards GInitialized, GNextHandle and GStreams.
std::recursive_mutex GLock;
bool GInitialized = false;
// The last handle issued. Skipping 0 on wrap-around keeps 0 meaning failure.
DWORD GNextHandle = 0;
std::map<DWORD, std::unique_ptr<TGstStream>> GStreams;
// Atomic because BASS_SetConfig changes these without taking the lock.
std::atomic<DWORD> GNetTimeoutMs{5000};
std::atomic<DWORD> GNetPlaylist{0};
std::atomic<DWORD> GReportedVersion{0};
// QPointer turns null if the timer is deleted, which lets EnsureBusTimer create it again.
QPointer<QTimer> GBusTimer;
// Kept per thread, so one thread's failure never overwrites another thread's result.
thread_local int GLastError = BASS_OK;

// The layer's own version: 2.4.0.0.
constexpr DWORD OwnVersion = 0x02040000;

// Fail and Ok record the thread's error code and pass the result through, so each return sets its
// outcome in one expression.
template <typename T>
T Fail(int aCode, T aResult)
{
    GLastError = aCode;
    return aResult;
}

template <typename T>
T Ok(T aResult)
{
    GLastError = BASS_OK;
    return aResult;
}

QByteArray SinkDescription()
{
    // A blank value counts as unset.
    const QByteArray env = qgetenv("SX_AUDIO_SINK").trimmed();
    return env.isEmpty() ? QByteArray("autoaudiosink") : env;
}

// A GStreamer failure as one of the layer's error codes.
int ErrorCode(const GError* aError, const gchar* aDebug)
{
    // The message and debug text are matched together in lowercase. Time-out words are checked
    // before the error domain, so even a resource error mentioning "timed out" becomes
    // BASS_ERROR_TIMEOUT.
    const QString text = (QString::fromUtf8(aError ? aError->message : "") + QLatin1Char(' ') +
                          QString::fromUtf8(aDebug ? aDebug : ""))
                             .toLower();
    if (!aError)
        return BASS_ERROR_UNKNOWN;
    if (text.contains(QLatin1String("timed out")) || text.contains(QLatin1String("timeout")))
        return BASS_ERROR_TIMEOUT;
    if (aError->domain == GST_RESOURCE_ERROR) {
        switch (aError->code) {
        case GST_RESOURCE_ERROR_NOT_FOUND:
        case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
            return BASS_ERROR_FILEOPEN;
        case GST_RESOURCE_ERROR_NO_SPACE_LEFT:
            return BASS_ERROR_MEM;
        default:
            break;
        }
        // Other resource errors count as network failures when the text mentions connecting,
        // resolving, refusal or unreachability; otherwise they are open failures.
        if (text.contains(QLatin1String("connect")) || text.contains(QLatin1String("resolve")) ||
            text.contains(QLatin1String("refused")) || text.contains(QLatin1String("unreachable")))
            return BASS_ERROR_NONET;
        return BASS_ERROR_FILEOPEN;
    }
    if (aError->domain == GST_STREAM_ERROR)
        return BASS_ERROR_FILEFORM;
    if (aError->domain == GST_CORE_ERROR && aError->code == GST_CORE_ERROR_MISSING_PLUGIN)
        return BASS_ERROR_FILEFORM;
    return BASS_ERROR_UNKNOWN;
}

int ErrorCode(GstMessage* aMsg)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(aMsg, &error, &debug);
    const int code = ErrorCode(error, debug);
    if (error)
        g_error_free(error);
    g_free(debug);
    return code;
}

void ApplyState(TGstStream& aStream)
{
    // Plays only when wanted, not ended and the network queue is full. For example, WantPlay with
    // Buffering 40 stays PAUSED until 100 arrives.
    const bool run = aStream.WantPlay && !aStream.Ended && aStream.Buffering >= 100;
    gst_element_set_state(aStream.Pipeline, run ? GST_STATE_PLAYING : GST_STATE_PAUSED);
}

// Reads what the pipeline reported since the last look.
void PollBus(TGstStream& aStream)
{
    while (GstMessage* msg = gst_bus_pop(aStream.Bus)) {
        switch (GST_MESSAGE_TYPE(msg)) {
        case GST_MESSAGE_ASYNC_DONE:
            // ASYNC_DONE marks the end of a pending seek, so positions come from the pipeline
            // again.
            aStream.Rewound = false;
            break;
        case GST_MESSAGE_EOS:
            aStream.Ended = true;
            aStream.WantPlay = false;
            aStream.Rewound = false;
            break;
        case GST_MESSAGE_ERROR:
            aStream.Rewound = false;
            aStream.Ended = true;
            aStream.WantPlay = false;
            // An error pauses the pipeline here, and the stream then reads as stopped until it is
            // restarted.
            gst_element_set_state(aStream.Pipeline, GST_STATE_PAUSED);
            break;
        case GST_MESSAGE_BUFFERING: {
            int percent = 100;
            gst_message_parse_buffering(msg, &percent);
            const bool was = aStream.Buffering >= 100;
            aStream.Buffering = percent;
            // The state changes only when buffering crosses 100 in either direction. For example,
            // 100 to 60 pauses, 60 to 80 does nothing, and 80 to 100 resumes.
            if (was != (percent >= 100) && aStream.WantPlay)
                ApplyState(aStream);
            break;
        }
        default:
            break;
        }
        gst_message_unref(msg);
    }
}

void PollAllBuses()
{
    std::lock_guard lock(GLock);
    for (auto& [handle, stream] : GStreams)
        PollBus(*stream);
}

// The pipelines are looked at on the main thread also when nobody asks, so
// buffering pauses and resumes them in time.
void EnsureBusTimer()
{
    // Creates at most one timer, and only on the main thread, parented to the application object.
    // Streams created elsewhere are polled only by lookups until a main-thread creation starts it.
    if (GBusTimer || !IsMainThread())
        return;
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(100);
    // The timer is its own context object, so the connection ends with it.
    QObject::connect(timer, &QTimer::timeout, timer, &PollAllBuses);
    timer->start();
    GBusTimer = timer;
}

TGstStream* FindStream(DWORD aHandle)
{
    auto it = GStreams.find(aHandle);
    if (it == GStreams.end())
        return nullptr;
    // Drains the bus on every lookup, so the returned state is current.
    PollBus(*it->second);
    return it->second.get();
}

void ReadFormat(TGstStream& aStream)
{
    GstPad* pad = nullptr;
    // Asks playbin for the pad of audio stream 0. No pad or no caps yet leaves Rate and Channels
    // unchanged.
    g_signal_emit_by_name(aStream.Pipeline, "get-audio-pad", 0, &pad);
    if (!pad)
        return;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        if (gst_caps_get_size(caps) > 0) {
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            gst_structure_get_int(s, "rate", &aStream.Rate);
            gst_structure_get_int(s, "channels", &aStream.Channels);
        }
        gst_caps_unref(caps);
    }
    gst_object_unref(pad);
}

QWORD TimeToBytes(const TGstStream& aStream, gint64 aTime)
{
    if (aTime <= 0)
        return 0;
    // An unknown format counts as 44100 Hz stereo. At 2 bytes a sample, one second gives 44100 * 2
    // * 2 = 176400 bytes.
    const guint64 rate = aStream.Rate > 0 ? guint64(aStream.Rate) : 44100;
    const guint64 channels = aStream.Channels > 0 ? guint64(aStream.Channels) : 2;
    return gst_util_uint64_scale(guint64(aTime), rate, GST_SECOND) * channels * 2;
}

using TDeadline = std::chrono::steady_clock::time_point;

// Builds a stream of aUri and waits until its first data reached the sink,
// at most until aDeadline. Returns the stream or null with aCode set.
std::unique_ptr<TGstStream> OpenStream(const QByteArray& aUri, TDeadline aDeadline, int& aCode)
{
    auto stream = std::make_unique<TGstStream>();
    stream->Pipeline = gst_element_factory_make("playbin", nullptr);
    if (!stream->Pipeline) {
        aCode = BASS_ERROR_DRIVER;
        return nullptr;
    }
    // Takes the floating reference, so the unref in the destructor balances it.
    gst_object_ref_sink(stream->Pipeline);
    GError* parseError = nullptr;
    // Passing TRUE ghosts the bin's unlinked pads, so playbin can link its audio into the
    // described sink.
    GstElement* sink = gst_parse_bin_from_description(SinkDescription().constData(), TRUE, &parseError);
    if (!sink) {
        // Returning here destroys the half-built stream, which releases the pipeline.
        if (parseError)
            g_error_free(parseError);
        aCode = BASS_ERROR_DRIVER;
        return nullptr;
    }
    if (parseError)
        g_error_free(parseError);
    GstElement* videoSink = gst_element_factory_make("fakesink", nullptr);
    // Audio only: the video and subtitle parts of playbin stay out.
    constexpr guint PlayFlagAudio = 1u << 1;
    constexpr guint PlayFlagSoftVolume = 1u << 4;
    g_object_set(stream->Pipeline, "uri", aUri.constData(), "audio-sink", sink, "video-sink", videoSink, "flags",
                 PlayFlagAudio | PlayFlagSoftVolume, nullptr);
    stream->Bus = gst_element_get_bus(stream->Pipeline);

    const TDeadline deadline = aDeadline;
    // NO_PREROLL means a live source that gives no first data in PAUSED, so the stream is returned
    // at once without waiting.
    if (gst_element_set_state(stream->Pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_NO_PREROLL) {
        aCode = BASS_OK;
        return stream;
    }
    for (;;) {
        // The wait is recomputed each time round, so buffering messages never stretch the total
        // past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            aCode = BASS_ERROR_TIMEOUT;
            return nullptr;
        }
        GstMessage* msg = gst_bus_timed_pop_filtered(
            stream->Bus, GstClockTime(left.count()),
            GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_EOS | GST_MESSAGE_BUFFERING));
        if (!msg) {
            aCode = BASS_ERROR_TIMEOUT;
            return nullptr;
        }
        const GstMessageType type = GST_MESSAGE_TYPE(msg);
        if (type == GST_MESSAGE_ERROR) {
            aCode = ErrorCode(msg);
            gst_message_unref(msg);
            return nullptr;
        }
        // Buffering percentages are recorded and the wait continues. Only ASYNC_DONE or EOS end it
        // with success.
        if (type == GST_MESSAGE_BUFFERING) {
            gst_message_parse_buffering(msg, &stream->Buffering);
            gst_message_unref(msg);
            continue;
        }
        if (type == GST_MESSAGE_EOS)
            stream->Ended = true;
        gst_message_unref(msg);
        break;
    }
    ReadFormat(*stream);
    aCode = BASS_OK;
    return stream;
}

} // namespace

DWORD BASS_GetVersion()
{
    const DWORD reported = GReportedVersion.load();
    // A version set for tests takes precedence over the layer's own.
    return Ok(reported ? reported : OwnVersion);
}

void AudioLayerSetReportedVersion(DWORD aVersion)
{
    GReportedVersion.store(aVersion);
}

BOOL BASS_Init(int aDevice, DWORD aFreq, DWORD aFlags, void* aWin, const void* aClsid)
{
    std::lock_guard lock(GLock);
    if (GInitialized)
        return Fail(BASS_ERROR_ALREADY, 0);
    // Only -1 or 1 is accepted as the device. A frequency of 0 is refused, while other values and
    // the flags are not used.
    if (aDevice != -1 && aDevice != 1)
        return Fail(BASS_ERROR_DEVICE, 0);
    if (aFreq == 0)
        return Fail(BASS_ERROR_FREQ, 0);
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        if (error)
            g_error_free(error);
        return Fail(BASS_ERROR_DRIVER, 0);
    }
    // The output must be buildable now, not at the first stream.
    GstElement* sink = gst_parse_bin_from_description(SinkDescription().constData(), TRUE, &error);
    // The error is freed whether or not a sink was built, since a sink can come back together with
    // a recoverable error.
    if (error)
        g_error_free(error);
    if (!sink)
        return Fail(BASS_ERROR_DRIVER, 0);
    // Ref-sinking and then unreffing destroys the trial sink; only its construction mattered.
    gst_object_unref(gst_object_ref_sink(sink));
    // playbin's factory must exist too, because every stream is built from it.
    GstElementFactory* playbin = gst_element_factory_find("playbin");
    if (!playbin)
        return Fail(BASS_ERROR_DRIVER, 0);
    gst_object_unref(playbin);
    GInitialized = true;
    return Ok(1);
}

BOOL BASS_SetConfig(DWORD aOption, DWORD aValue)
{
    switch (aOption) {
    case BASS_CONFIG_NET_TIMEOUT:
        GNetTimeoutMs.store(aValue);
        return Ok(1);
    case BASS_CONFIG_NET_PLAYLIST:
        GNetPlaylist.store(aValue);
        return Ok(1);
    default:
        return Fail(BASS_ERROR_ILLTYPE, 0);
    }
}

HSTREAM BASS_StreamCreateURL(const void* aUrl, DWORD aOffset, DWORD aFlags, DOWNLOADPROC aProc, void* aUser)
{
    std::lock_guard lock(GLock);
    if (!GInitialized)
        return Fail(BASS_ERROR_INIT, HSTREAM(0));
    if (!aUrl)
        return Fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
    // With BASS_UNICODE the address is read as null-terminated UTF-16, otherwise as
    // null-terminated UTF-8.
    const QString url = (aFlags & BASS_UNICODE) ? QString::fromUtf16(static_cast<const char16_t*>(aUrl))
                                                : QString::fromUtf8(static_cast<const char*>(aUrl));
    QByteArray uri = url.trimmed().toUtf8();
    // Web addresses only: the media framework would also read local files,
    // devices and other protocols named by an address from the network.
    if (!IsWebUrl(url) || !gst_uri_is_valid(uri.constData()))
        return Fail(BASS_ERROR_FILEOPEN, HSTREAM(0));

    // The whole creation, a playlist's detour included, keeps within one time-out.
    const TDeadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GNetTimeoutMs.load());
    int code = BASS_OK;
    std::unique_ptr<TGstStream> stream = OpenStream(uri, deadline, code);
    // The playlist detour runs only when playlists are enabled and the first attempt failed as an
    // unreadable format. Time-outs and network errors are returned as they are.
    if (!stream && code == BASS_ERROR_FILEFORM && GNetPlaylist.load() != 0) {
        // Not audio: maybe a playlist; then its first entry plays (one level only).
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The download gets the time left; for example, 5000 ms total with 1200 spent leaves 3800.
        // With none left, or with no entry found, the FILEFORM code stands.
        const QString entry = left > 0 ? PlaylistFirstEntry(url, int(left)) : QString();
        if (!entry.isEmpty()) {
            uri = entry.toUtf8();
            // An entry that isn't a web address fails as FILEOPEN without a second open.
            if (IsWebUrl(entry) && gst_uri_is_valid(uri.constData()))
                stream = OpenStream(uri, deadline, code);
            else
                code = BASS_ERROR_FILEOPEN;
        }
    }
    if (!stream)
        return Fail(code, HSTREAM(0));
    // Handles count up from 1, and skipping 0 keeps it reserved for failure.
    if (++GNextHandle == 0)
        ++GNextHandle;
    const HSTREAM handle = GNextHandle;
    GStreams.emplace(handle, std::move(stream));
    // Runs while the lock is held. On a worker thread it does nothing.
    EnsureBusTimer();
    return Ok(handle);
}

BOOL BASS_ChannelPlay(DWORD aHandle, BOOL aRestart)
{
    std::lock_guard lock(GLock);
    TGstStream* stream = FindStream(aHandle);
    if (!stream)
        return Fail(BASS_ERROR_HANDLE, 0);
    if (aRestart || stream->Ended) {
        // Drains the bus before the seek. An old EOS or ASYNC_DONE read afterwards would otherwise
        // end the restarted stream or clear Rewound too early.
        PollBus(*stream); // what came before the seek must not end it
        // A flushing, accurate seek to time 0. Rewound makes positions read 0 until ASYNC_DONE
        // arrives.
        gst_element_seek_simple(stream->Pipeline, GST_FORMAT_TIME,
                                GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 0);
        stream->Ended = false;
        stream->Rewound = true;
    }
    stream->WantPlay = true;
    stream->Paused = false;
    ApplyState(*stream);
    return Ok(1);
}

BOOL BASS_ChannelPause(DWORD aHandle)
{
    std::lock_guard lock(GLock);
    TGstStream* stream = FindStream(aHandle);
    if (!stream)
        return Fail(BASS_ERROR_HANDLE, 0);
    // Pausing a stream that isn't playing fails: ALREADY if the caller paused it, NOPLAY if it was
    // never started or has ended.
    if (!stream->WantPlay)
        return Fail(stream->Paused ? BASS_ERROR_ALREADY : BASS_ERROR_NOPLAY, 0);
    stream->WantPlay = false;
    stream->Paused = true;
    ApplyState(*stream);
    return Ok(1);
}

DWORD BASS_ChannelIsActive(DWORD aHandle)
{
    std::lock_guard lock(GLock);
    TGstStream* stream = FindStream(aHandle);
    if (!stream)
        return Fail(BASS_ERROR_HANDLE, BASS_ACTIVE_STOPPED);
    // Success from here on, since every state below is a valid answer.
    GLastError = BASS_OK;
    if (stream->Ended)
        return BASS_ACTIVE_STOPPED;
    if (stream->WantPlay)
        return stream->Buffering < 100 ? BASS_ACTIVE_STALLED : BASS_ACTIVE_PLAYING;
    // A stream not ended, not wanted and not paused was never started.
    return stream->Paused ? BASS_ACTIVE_PAUSED : BASS_ACTIVE_STOPPED;
}

QWORD BASS_ChannelGetLength(DWORD aHandle, DWORD aMode)
{
    std::lock_guard lock(GLock);
    TGstStream* stream = FindStream(aHandle);
    if (!stream)
        return Fail(BASS_ERROR_HANDLE, QWORD(-1));
    if (aMode != BASS_POS_BYTE)
        return Fail(BASS_ERROR_NOTAVAIL, QWORD(-1));
    // The format is read on demand when opening found no caps yet.
    if (stream->Rate == 0)
        ReadFormat(*stream);
    gint64 duration = 0;
    // An unknown duration, as with a live stream, counts as 0 bytes.
    if (!gst_element_query_duration(stream->Pipeline, GST_FORMAT_TIME, &duration))
        duration = 0;
    return Ok(TimeToBytes(*stream, duration));
}

QWORD BASS_ChannelGetPosition(DWORD aHandle, DWORD aMode)
{
    std::lock_guard lock(GLock);
    TGstStream* stream = FindStream(aHandle);
    if (!stream)
        return Fail(BASS_ERROR_HANDLE, QWORD(-1));
    if (aMode != BASS_POS_BYTE)
        return Fail(BASS_ERROR_NOTAVAIL, QWORD(-1));
    if (stream->Rate == 0)
        ReadFormat(*stream);
    gint64 position = 0;
    // Until the seek to the start is done the pipeline still reports where it was.
    if (stream->Rewound)
        PollBus(*stream);
    if (stream->Rewound) {
        position = 0;
    } else if (stream->Ended) {
        // At the end the position is the length (the sink may already be reset).
        if (!gst_element_query_duration(stream->Pipeline, GST_FORMAT_TIME, &position))
            position = 0;
    } else if (!gst_element_query_position(stream->Pipeline, GST_FORMAT_TIME, &position)) {
        position = 0;
    }
    return Ok(TimeToBytes(*stream, position));
}

BOOL BASS_StreamFree(HSTREAM aHandle)
{
    std::unique_ptr<TGstStream> stream;
    {
        std::lock_guard lock(GLock);
        auto it = GStreams.find(aHandle);
        if (it == GStreams.end())
            return Fail(BASS_ERROR_HANDLE, 0);
        // The stream is moved out and destroyed after the lock is released, so the pipeline's
        // shutdown runs outside the lock.
        stream = std::move(it->second);
        GStreams.erase(it);
    }
    return Ok(1);
}

BOOL BASS_Free()
{
    std::map<DWORD, std::unique_ptr<TGstStream>> streams;
    {
        std::lock_guard lock(GLock);
        if (!GInitialized)
            return Fail(BASS_ERROR_INIT, 0);
        // Swapped out under the lock and cleared outside it, as in BASS_StreamFree. GStreamer
        // stays initialized, and BASS_Init can run again.
        streams.swap(GStreams);
        GInitialized = false;
    }
    streams.clear();
    return Ok(1);
}

int BASS_ErrorGetCode()
{
    // The code is not reset; it stays until this thread's next call records a new one.
    return GLastError;
}
