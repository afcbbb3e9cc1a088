// The audio layer the preview player streams through: a small C-style API of
// stream handles and per-thread error codes, played by GStreamer. One
// "device" per process; each stream is its own playbin whose audio goes to
// the sink described by the environment variable SX_AUDIO_SINK (a
// gst-launch description, default "autoaudiosink"; tests use
// "fakesink sync=true" or a recording sink).
//
// Positions and lengths are counted in bytes of 16-bit PCM at the stream's
// own rate and channel count.
#pragma once

#include <cstdint>

using DWORD = uint32_t;
using QWORD = uint64_t;
using BOOL = int;
using HSTREAM = DWORD;
using DOWNLOADPROC = void (*)(const void* aBuffer, DWORD aLength, void* aUser);

// Version 2.4 in the high word.
constexpr DWORD BASSVERSION = 0x0204;

// Configuration options.
constexpr DWORD BASS_CONFIG_NET_TIMEOUT = 11;  // connect and first-data time-out, ms (default 5000)
constexpr DWORD BASS_CONFIG_NET_PLAYLIST = 21; // 0: play addresses as given; 1: follow M3U/PLS playlists

// Stream flags.
constexpr DWORD BASS_UNICODE = 0x80000000;

// Channel states.
constexpr DWORD BASS_ACTIVE_STOPPED = 0;
constexpr DWORD BASS_ACTIVE_PLAYING = 1;
constexpr DWORD BASS_ACTIVE_STALLED = 2;
constexpr DWORD BASS_ACTIVE_PAUSED = 3;

constexpr DWORD BASS_POS_BYTE = 0;

// Error codes (BASS_ErrorGetCode).
constexpr int BASS_OK = 0;
constexpr int BASS_ERROR_MEM = 1;
constexpr int BASS_ERROR_FILEOPEN = 2;
constexpr int BASS_ERROR_DRIVER = 3;
constexpr int BASS_ERROR_HANDLE = 5;
constexpr int BASS_ERROR_FORMAT = 6;
constexpr int BASS_ERROR_POSITION = 7;
constexpr int BASS_ERROR_INIT = 8;
constexpr int BASS_ERROR_ALREADY = 14;
constexpr int BASS_ERROR_ILLTYPE = 19;
constexpr int BASS_ERROR_ILLPARAM = 20;
constexpr int BASS_ERROR_DEVICE = 23;
constexpr int BASS_ERROR_NOPLAY = 24;
constexpr int BASS_ERROR_FREQ = 25;
constexpr int BASS_ERROR_NONET = 32;
constexpr int BASS_ERROR_NOTAVAIL = 37;
constexpr int BASS_ERROR_TIMEOUT = 40;
constexpr int BASS_ERROR_FILEFORM = 41;
constexpr int BASS_ERROR_CODEC = 44;
constexpr int BASS_ERROR_ENDED = 45;
constexpr int BASS_ERROR_UNKNOWN = -1;

// The version: 0x0204 in the high word.
DWORD BASS_GetVersion();
// Opens the output. aDevice -1 is the default device (the only one); aFreq
// must be positive. Fails with BASS_ERROR_ALREADY when already open and with
// BASS_ERROR_DRIVER when the sink description cannot be built.
BOOL BASS_Init(int aDevice, DWORD aFreq, DWORD aFlags, void* aWin, const void* aClsid);
// Sets BASS_CONFIG_NET_TIMEOUT or BASS_CONFIG_NET_PLAYLIST; other options
// fail with BASS_ERROR_ILLTYPE.
BOOL BASS_SetConfig(DWORD aOption, DWORD aValue);
// Opens a stream of an address (UTF-16 text with BASS_UNICODE, else UTF-8),
// ready to play and stopped. Waits for the first data at most the network
// time-out; 0 on failure with the error code set (no connection, time-out,
// unsupported format, can't open).
HSTREAM BASS_StreamCreateURL(const void* aUrl, DWORD aOffset, DWORD aFlags, DOWNLOADPROC aProc, void* aUser);
// Starts or continues the stream (aRestart: from its start).
BOOL BASS_ChannelPlay(DWORD aHandle, BOOL aRestart);
BOOL BASS_ChannelPause(DWORD aHandle);
// BASS_ACTIVE_*; 0 also for an unknown handle (error BASS_ERROR_HANDLE).
DWORD BASS_ChannelIsActive(DWORD aHandle);
// Bytes, or (QWORD)-1 on error. A stream whose length is not known has length 0.
QWORD BASS_ChannelGetLength(DWORD aHandle, DWORD aMode);
QWORD BASS_ChannelGetPosition(DWORD aHandle, DWORD aMode);
BOOL BASS_StreamFree(HSTREAM aHandle);
// Closes the output and frees every stream.
BOOL BASS_Free();
// The error code of this thread's last call.
int BASS_ErrorGetCode();

// For tests: the version BASS_GetVersion reports (0 restores the real one).
void AudioLayerSetReportedVersion(DWORD aVersion);
