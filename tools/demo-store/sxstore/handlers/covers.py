"""Cover pictures of the albums, generated: a 100 by 100 PNG per album whose
colours and stripes come from the group and album numbers, so every album
looks different and the same album always looks the same.

  GET /covers/<group>/<album>.jpg?pic=1   the picture (PNG bytes)

Configuration ("covers"):
  delay_ms    wait this long before answering each picture (default 0)
  missing     list of "group.album" answered 404
  broken      list of "group.album" answered with bytes that are no picture
"""

import struct
import time
import zlib

from .. import data
from ..registry import route

SIZE = 100


def _chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload
            + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def _colour(seed):
    # A bright, saturated colour from a number (no two neighbours alike).
    seed = (seed * 2654435761) & 0xFFFFFFFF
    return (64 + (seed & 0xBF), 64 + ((seed >> 8) & 0xBF), 64 + ((seed >> 16) & 0xBF))


def make_cover_png(group, album):
    """The PNG picture of an album."""
    back = _colour(group * 7919 + album)
    front = _colour(group * 104729 + album * 31 + 1)
    stripe = 6 + (group + album) % 14
    diagonal = (group + album) % 2 == 0
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            band = ((x + y) if diagonal else x) // stripe
            border = x < 3 or y < 3 or x >= SIZE - 3 or y >= SIZE - 3
            rows.extend(front if band % 2 and not border else back)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
            + _chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + _chunk(b"IEND", b""))


@route("GET", "/covers/")
def cover(ctx):
    settings = data.effective(ctx.state).get("covers", {}) or {}
    delay = float(settings.get("delay_ms", 0) or 0)
    if delay > 0:
        time.sleep(delay / 1000.0)
    parts = ctx.path[len("/covers/"):].split("/")
    try:
        group = int(parts[0])
        album = int(parts[1].split(".")[0])
    except (IndexError, ValueError):
        ctx.send(404, b"no such cover", "text/plain")
        return
    uid = "%d.%d" % (group, album)
    if uid in (settings.get("missing") or []):
        ctx.send(404, b"no such cover", "text/plain")
        return
    if uid in (settings.get("broken") or []):
        ctx.send(200, b"this is not a picture", "image/png")
        return
    ctx.send(200, make_cover_png(group, album), "image/png")
