"""The store's web pages, as the program's embedded browser shows them, and
the program's version text.

  /pages/news, /pages/charts   links into the catalog: "opengroup:<group>,0"
                               and "openalbum:<group>,<album>,0", for the
                               groups and albums of the store's catalog
  /pages/balance               ... SORVELIN_BALANCE="<balance>" ... (or the
                               whole "balance_page"); the balance falls by
                               what the order pages sold
  /pages/support               the support page
  /pages/order                 the order page of VIP and free albums:
                               group, album, S1=<song>&S2=...&
  /pages/order-oe              the order page of on-line encoded albums:
                               group, album, songs=<song>-<song>-
  POST /pages/buy              adds the songs to the basket (the next
                               "getmydownloads" brings them), lowers the
                               balance and goes on to /pages/order-done?closewindow
  /pages/<name>                a small placeholder page
  /version.txt                 version=, release=, url= lines (or "app_version_text")
"""

import json
import re
from decimal import Decimal, InvalidOperation, ROUND_HALF_UP
from urllib.parse import quote
from xml.sax.saxutils import escape, quoteattr

from .. import data, packages
from ..registry import route

STYLE = """
body { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 14px; color: #222; margin: 0; background: #f6f7f9; }
header { background: #2b4a6f; color: #fff; padding: 10px 18px; font-size: 18px; }
main { padding: 12px 18px; }
h2 { font-size: 16px; margin: 14px 0 6px; color: #2b4a6f; }
a { color: #1f5fa8; text-decoration: none; }
a:hover { text-decoration: underline; }
.item { background: #fff; border: 1px solid #dde1e6; border-radius: 4px; padding: 8px 12px; margin: 6px 0; }
.muted { color: #666; font-size: 12px; }
table { border-collapse: collapse; background: #fff; width: 100%; }
th, td { border-bottom: 1px solid #e3e6ea; padding: 5px 8px; text-align: left; }
th { background: #eef1f5; font-weight: 600; }
td.num, th.num { text-align: right; }
.balance { font-size: 22px; font-weight: 600; }
.actions { margin-top: 14px; }
button { font-family: inherit; font-size: 14px; background: #2f7d32; color: #fff; border: 0; border-radius: 4px;
         padding: 7px 22px; }
button:disabled { background: #9aa59b; }
.cancel { margin-left: 16px; }
.warning { color: #a33; }
"""

ACCESS_NAMES = {0: "Free", 1: "VIP", 2: "OE", 3: "OE+"}
CENT = Decimal("0.01")


def _html(title, body):
    return ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title><style>%s</style></head>"
            "<body><header>%s</header><main>%s</main></body></html>" % (escape(title), STYLE, escape(title), body))


def _send_page(ctx, title, body):
    ctx.send(200, _html(title, body), "text/html; charset=utf-8")


def _catalog(ctx, sql, params=()):
    return packages.query(data.effective(ctx.state)["catalog"], sql, params)


def _session(ctx):
    return ctx.query_value("session", "") or ctx.field("session", "") or ""


def _money(value):
    return str(value.quantize(CENT, rounding=ROUND_HALF_UP))


def _balance(ctx):
    """The balance text: the configured balance less what was sold."""
    info = data.effective(ctx.state)
    with ctx.state.lock:
        spent = ctx.state.memory.get("spent", Decimal(0))
    text = str(info["balance"])
    if not spent:
        return text
    try:
        return _money(Decimal(text) - spent)
    except InvalidOperation:
        return text


def _prices(ctx):
    """(price per MB, price per song) as the start-up answer gives them."""
    prices = data.effective(ctx.state)["prices"]
    for owner in prices.get("ownerlist") or []:
        if str(owner.get("id")) == "0":
            return Decimal(str(owner.get("bitcostint", "0"))), Decimal(str(owner.get("fixcostint", "0")))
    return Decimal(int(prices.get("price_per_mb", 0))) / 100, Decimal(0)


def _song_file(bitrate, duration):
    return int(bitrate) * 125 * int(duration)


def _song_cost(ctx, size):
    per_mb, per_song = _prices(ctx)
    return (per_mb * Decimal(size) / (1024 * 1024) + per_song).quantize(CENT, rounding=ROUND_HALF_UP)


@route("GET", "/pages/balance")
def balance(ctx):
    info = data.effective(ctx.state)
    if "balance_page" in info:
        ctx.send(200, str(info["balance_page"]), "text/html; charset=utf-8")
        return
    value = _balance(ctx)
    body = ('<p>Your balance</p><p class="balance" id="balance">%s</p>'
            '<p class="muted">Songs you buy are paid from this balance.</p>'
            '<script>var SORVELIN_BALANCE="%s";</script>' % (escape(value), value))
    _send_page(ctx, "Balance", body)


@route("GET", "/pages/news")
def news(ctx):
    rows = _catalog(ctx, "select g.GroupID, g.Name, a.AlbumID, a.Name, a.RDate from Groups g "
                         "join Albums a on a.GroupID = g.GroupID order by a.RDate desc, g.GroupID, a.AlbumID limit 8")
    items = []
    for group_id, group, album_id, album, rdate in rows:
        items.append('<div class="item"><a class="group" href="opengroup:%d,0">%s</a>: new album '
                     '<a class="album" href="openalbum:%d,%d,0">%s</a>'
                     '<div class="muted">released %s</div></div>'
                     % (group_id, escape(group), group_id, album_id, escape(album),
                        escape(str(rdate))))
    body = "<h2>New in the store</h2>" + ("".join(items) or "<p>No news today.</p>")
    _send_page(ctx, "News", body)


@route("GET", "/pages/charts")
def charts(ctx):
    rows = _catalog(ctx, "select a.GroupID, g.Name, a.AlbumID, a.Name, a.Type, count(s.SongID) from Albums a "
                         "join Groups g on g.GroupID = a.GroupID left join Songs s on s.GroupID = a.GroupID "
                         "and s.AlbumID = a.AlbumID group by a.GroupID, a.AlbumID "
                         "order by count(s.SongID) desc, a.GroupID, a.AlbumID limit 10")
    lines = []
    for rank, (group_id, group, album_id, album, access, songs) in enumerate(rows, start=1):
        lines.append('<tr><td class="num">%d</td><td><a class="album" href="openalbum:%d,%d,0">%s</a>'
                     '</td><td><a class="group" href="opengroup:%d,0">%s</a></td><td>%s</td>'
                     '<td class="num">%d</td></tr>'
                     % (rank, group_id, album_id, escape(album), group_id,
                        escape(group), ACCESS_NAMES.get(access, "?"), songs))
    body = ('<h2>Top albums this week</h2><table><tr><th class="num">#</th><th>Album</th><th>Artist</th>'
            '<th>Access</th><th class="num">Songs</th></tr>%s</table>' % "".join(lines))
    _send_page(ctx, "Charts", body)


@route("GET", "/pages/support")
def support(ctx):
    body = ('<h2>How can we help?</h2><div class="item">Bought songs appear in the Downloads tab within a minute. '
            'A download that stopped continues where it left off.</div>'
            '<div class="item">Questions about payments: <a href="mailto:support@sorvelinx.invalid">'
            'support@sorvelinx.invalid</a></div><p class="muted">Session %s</p>' % escape(_session(ctx)))
    _send_page(ctx, "Support", body)


def _int(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return None


def _ordered_songs(ctx, online_encoding):
    """The song ids of an order page address, in their order."""
    if online_encoding:
        return [i for i in (_int(p) for p in (ctx.query_value("songs", "") or "").split("-") if p) if i is not None]
    numbered = []
    for key, value in ctx.query:
        m = re.fullmatch(r"S(\d+)", key)
        if m and _int(value) is not None:
            numbered.append((int(m.group(1)), int(value)))
    return [song for _, song in sorted(numbered)]


def _album_songs(ctx, group_id, album_id, song_ids):
    """(group, album, year, access, [(song, name, duration, bitrate)]) or None."""
    album = _catalog(ctx, "select g.Name, a.Name, a.RDate, a.Type from Albums a join Groups g on g.GroupID = a.GroupID "
                          "where a.GroupID = ? and a.AlbumID = ?", (group_id, album_id))
    if not album:
        return None
    group, name, rdate, access = album[0]
    rows = {r[0]: r for r in _catalog(ctx, "select SongID, Name, Duration, Bitrate from Songs "
                                           "where GroupID = ? and AlbumID = ?", (group_id, album_id))}
    songs = [rows[s] for s in song_ids if s in rows]
    return group, name, str(rdate or "")[:4], access, songs


def _order_page(ctx, online_encoding):
    session = _session(ctx)
    cancel = '<a class="cancel" id="cancel" href="/pages/news?session=%s">Cancel</a>' % quote(session)
    group_id, album_id = _int(ctx.query_value("group")), _int(ctx.query_value("album"))
    found = _album_songs(ctx, group_id, album_id, _ordered_songs(ctx, online_encoding)) \
        if group_id is not None and album_id is not None else None
    title = "Online encoding order" if online_encoding else "Order"
    if not found or not found[4]:
        _send_page(ctx, title, '<p class="warning">This album or its songs are not in the store.</p>'
                               '<div class="actions">%s</div>' % cancel)
        return
    group, album, year, _, songs = found
    lines, total = [], Decimal(0)
    for song_id, name, duration, bitrate in songs:
        cost = _song_cost(ctx, _song_file(bitrate, duration))
        total += cost
        lines.append('<tr><td>%s</td><td class="num">%d:%02d</td><td class="num">%d kbps</td>'
                     '<td class="num">%s</td></tr>'
                     % (escape(name), duration // 60, duration % 60, bitrate, _money(cost)))
    balance_text = _balance(ctx)
    try:
        enough = Decimal(balance_text) >= total
    except InvalidOperation:
        enough = True
    hidden = "".join('<input type="hidden" name=%s value=%s>' % (quoteattr(k), quoteattr(str(v))) for k, v in (
        ("session", session), ("group", group_id), ("album", album_id), ("kind", "oe" if online_encoding else "file"),
        ("songs", ",".join(str(s[0]) for s in songs))))
    body = ('<h2>%s &mdash; %s</h2><table><tr><th>Song</th><th class="num">Time</th><th class="num">Quality</th>'
            '<th class="num">Price</th></tr>%s<tr><th colspan="3">Total</th><th class="num" id="total">%s</th></tr>'
            '</table><p>Your balance: <span id="balance">%s</span></p>%s'
            '<form method="post" action="/pages/buy">%s<div class="actions">'
            '<button id="buy" type="submit"%s>Buy</button>%s</div></form>'
            % (escape(group), escape(album), "".join(lines), _money(total), escape(balance_text),
               "" if enough else '<p class="warning">Your balance is too low for this order.</p>', hidden,
               "" if enough else " disabled", cancel))
    _send_page(ctx, title, body)


@route("GET", "/pages/order")
def order(ctx):
    _order_page(ctx, False)


@route("GET", "/pages/order-oe")
def order_oe(ctx):
    _order_page(ctx, True)


@route("POST", "/pages/buy")
def buy(ctx):
    group_id, album_id = _int(ctx.field("group")), _int(ctx.field("album"))
    online_encoding = ctx.field("kind") == "oe"
    song_ids = [i for i in (_int(p) for p in (ctx.field("songs") or "").split(",")) if i is not None]
    found = _album_songs(ctx, group_id, album_id, song_ids) if group_id is not None and album_id is not None else None
    if not found or not found[4]:
        ctx.send(400, _html("Order", '<p class="warning">Nothing to buy.</p>'), "text/html; charset=utf-8")
        return
    group, album, year, _, songs = found
    added = 0
    with ctx.state.lock:
        bought = ctx.state.memory.setdefault("bought", [])
        owned = {(f["group"], f["album"], f["song"], f["filetype"]) for f in bought}
        spent = ctx.state.memory.get("spent", Decimal(0))
        filetype = 0 if online_encoding else 1
        for track, (song_id, name, duration, bitrate) in enumerate(songs, start=1):
            if (group_id, album_id, song_id, filetype) in owned:
                continue
            size = _song_file(bitrate, duration)
            cost = _song_cost(ctx, size)
            bought.append({"id": 5001 + len(bought), "group": group_id, "album": album_id, "song": song_id,
                           "filetype": filetype, "groupname": group, "albumname": album, "songname": name,
                           "tracknum": song_id, "albumyear": int(year) if year.isdigit() else 0,
                           "format": "MP3 %dkbps" % bitrate, "fileext": "mp3", "filesize": size,
                           "filecost": _money(cost), "duration": duration})
            spent += cost
            added += 1
        ctx.state.memory["spent"] = spent
    done = "/pages/order-done?closewindow=1&session=%s" % quote(_session(ctx))
    body = ('<p>Thank you! %d song(s) were added to your downloads.</p><p><a id="done" href=%s>Close</a></p>'
            '<script>window.location.href = %s;</script>' % (added, quoteattr(done), json.dumps(done)))
    _send_page(ctx, "Order", body)


@route("GET", "/pages/order-done")
def order_done(ctx):
    _send_page(ctx, "Order", "<p>Your order is complete.</p>")


@route("GET", "/pages/")
def page(ctx):
    name = ctx.path[len("/pages/"):] or "index"
    _send_page(ctx, name, "<h1>%s</h1>" % escape(name))


@route("GET", "/version.txt")
def version_text(ctx):
    info = data.effective(ctx.state)
    if "app_version_text" in info:
        ctx.send(200, str(info["app_version_text"]), "text/plain; charset=utf-8")
        return
    v = info["app_version"]
    text = "version=%s\r\nrelease=%s\r\nurl=%s\r\n" % (v.get("version", ""), v.get("release", ""),
                                                      data.expand(v.get("url", ""), ctx))
    ctx.send(200, text, "text/plain; charset=utf-8")
