"""Previews for the client's player: the preview list and short MP3 excerpts.

  /preview?group=G&album=A&song=S   the preview list (PreviewBuiltinUrl): a
                                    root element with one <track id="S">
                                    per stream, its text the stream address;
                                    with song empty the album's songs
  /previews/G/A/S.mp3               the excerpt of song S (MPEG audio)
      ?stall_after=N&stall_ms=M     N bytes, a pause of M ms, the rest
      ?stall_after=N&hold=1         N bytes, then the rest once the
                                    configuration has previews.release true
      ?nolength=1                   no Content-Length, no length header in
                                    the MP3 either (length unknown)
  /previews/notaudio                an HTML page (not audio)
  /previews/list.m3u?to=PATH        an M3U playlist naming PATH on this store
  /previews/list.pls?to=PATH        a PLS playlist naming PATH

Configuration "previews":
  seconds     length of an excerpt (default 3)
  albums      {"G.A": [song ids]}: an album's songs (default [1, 2, 3],
              the songs of every album of the generator's tiny catalog)
  answer      the whole preview list answer instead (text)
  stream_url  the stream address template ({base}, {group}, {album}, {song})
  source      an audio file to cut the excerpts from (ffmpeg) instead of
              the tones; excerpt of song S starts S * seconds into it

Excerpts are tones (a different pitch per song) encoded once with lame and
kept in a cache folder that goes with the store.
"""

import atexit
import hashlib
import math
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import wave
from xml.sax.saxutils import escape

from ..registry import route

RATE = 44100
_lock = threading.Lock()
_folder = None


def _config(ctx):
    return ctx.state.get("previews", default={}) or {}


def _cache_folder():
    global _folder
    if _folder is None:
        _folder = tempfile.mkdtemp(prefix="sxstore-previews-")
        atexit.register(shutil.rmtree, _folder, True)
    return _folder


def tone_frequency(song):
    """The pitch of a song's tone: 220 Hz times a step of a fifth per song."""
    return 220.0 * (1.5 ** (int(song) % 5))


def _write_tone(path, seconds, frequency):
    frames = int(RATE * seconds)
    samples = bytearray()
    for i in range(frames):
        fade = min(1.0, i / 441.0, (frames - i) / 441.0)  # 10 ms fades, no clicks
        value = int(12000 * fade * math.sin(2 * math.pi * frequency * i / RATE))
        samples += struct.pack("<h", value)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(samples))


def excerpt(config, song, with_length_header=True):
    """Path of the MP3 excerpt of a song (made once)."""
    seconds = float(config.get("seconds", 3))
    source = config.get("source")
    key = hashlib.sha1(repr((song, seconds, source, with_length_header)).encode()).hexdigest()[:16]
    with _lock:
        path = os.path.join(_cache_folder(), key + ".mp3")
        if os.path.exists(path):
            return path
        tmp = path + ".tmp"
        lame_flags = ["--quiet", "-b", "64", "--resample", "44.1"]
        if not with_length_header:
            lame_flags.append("-t")
        if source:
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", str(int(song) * seconds), "-t", str(seconds),
                            "-i", source, "-ac", "1", "-ar", str(RATE), "-f", "wav", tmp + ".wav"], check=True)
        else:
            _write_tone(tmp + ".wav", seconds, tone_frequency(song))
        subprocess.run(["lame"] + lame_flags + [tmp + ".wav", tmp], check=True)
        os.remove(tmp + ".wav")
        os.replace(tmp, path)
        return path


def _query_int(ctx, name, default=0):
    try:
        return int(ctx.query_value(name, default))
    except (TypeError, ValueError):
        return default


@route("GET", "/preview")
def preview_list(ctx):
    config = _config(ctx)
    if "answer" in config:
        ctx.send(200, str(config["answer"]), "text/xml; charset=utf-8")
        return
    group = (ctx.query_value("group") or "").strip()
    album = (ctx.query_value("album") or "").strip()
    song = (ctx.query_value("song") or "").strip()
    if not group.isdigit() or not album.isdigit():
        ctx.send(404, "unknown album", "text/plain")
        return
    if song:
        if not song.isdigit():
            ctx.send(404, "unknown song", "text/plain")
            return
        songs = [int(song)]
    else:
        songs = (config.get("albums") or {}).get("%s.%s" % (group, album), [1, 2, 3])
    template = config.get("stream_url", "{base}/previews/{group}/{album}/{song}.mp3")
    items = "".join('<track id="%d">%s</track>' % (int(s), escape(template.format(
        base=ctx.base_url(), group=group, album=album, song=int(s)))) for s in songs)
    ctx.send(200, '<?xml version="1.0" encoding="utf-8"?><previews>%s</previews>' % items,
             "text/xml; charset=utf-8")


@route("GET", "/previews/")
def preview_stream(ctx):
    name = ctx.path[len("/previews/"):]
    if name == "notaudio":
        ctx.send(200, "<!DOCTYPE html><html><body><p>%s</p></body></html>" % ("not a song " * 500),
                 "text/html; charset=utf-8")
        return
    if name in ("list.m3u", "list.pls"):
        target = ctx.base_url() + (ctx.query_value("to") or "/previews/1/1/1.mp3")
        if name == "list.m3u":
            body = "#EXTM3U\r\n#EXTINF:3,Preview\r\n%s\r\n%s\r\n" % (target, target + "?second")
            ctx.send(200, body, "audio/x-mpegurl")
        else:
            body = "[playlist]\r\nNumberOfEntries=2\r\nFile2=%s?second\r\nFile1=%s\r\nVersion=2\r\n" % (target, target)
            ctx.send(200, body, "audio/x-scpls")
        return
    parts = name.split("/")
    if len(parts) != 3 or not parts[2].endswith(".mp3") or not all(p.isdigit() for p in parts[:2] + [parts[2][:-4]]):
        ctx.send(404, "no such preview", "text/plain")
        return
    song = int(parts[2][:-4])
    nolength = ctx.query_value("nolength") == "1"
    with open(excerpt(_config(ctx), song, not nolength), "rb") as f:
        data = f.read()
    h = ctx.handler
    h.send_response(200)
    h.send_header("Content-Type", "audio/mpeg")
    if nolength:
        h.send_header("Connection", "close")
        h.close_connection = True
    else:
        h.send_header("Content-Length", str(len(data)))
    h.end_headers()
    stall_after = _query_int(ctx, "stall_after", 0)
    stall_ms = _query_int(ctx, "stall_ms", 0)
    hold = ctx.query_value("hold") == "1"
    if stall_after > 0 and (stall_ms > 0 or hold):
        h.wfile.write(data[:stall_after])
        h.wfile.flush()
        if hold:
            deadline = time.time() + 120
            while not _config(ctx).get("release") and time.time() < deadline:
                if ctx.state.stopping.wait(0.05):
                    return
        else:
            ctx.state.stopping.wait(stall_ms / 1000.0)
        data = data[stall_after:]
    h.wfile.write(data)
