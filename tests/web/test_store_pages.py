"""The demo store's web pages (tools/demo-store, sxstore/handlers/pages.py):
catalog links that exist in the store's catalog, the order pages and what
"Buy" does to the balance, without a browser."""

import os
import re
import sqlite3
import subprocess
import sys
import unittest
import urllib.error
import urllib.parse
import urllib.request

SOURCE_DIR = os.environ.get("SX_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
STORE = os.path.join(SOURCE_DIR, "tools", "demo-store")
sys.path.insert(0, STORE)
from sxstore import data, packages  # noqa: E402


class StorePagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([sys.executable, os.path.join(STORE, "demo_store.py"), "--port", "0",
                                     "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline()
        cls.base = "http://127.0.0.1:%d" % int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(timeout=30)
        cls.proc.stdout.close()

    def setUp(self):
        self.post("/_control/reset", b"")

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=60) as r:
            return r.read().decode("utf-8")

    def post(self, path, body):
        req = urllib.request.Request(self.base + path, data=body, method="POST",
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.read().decode("utf-8")

    def balance(self):
        return re.search(r'SORVELIN_BALANCE="([^"]*)"', self.get("/pages/balance")).group(1)

    def catalog(self, sql, params=()):
        return packages.query(data.DEFAULT_DATA["catalog"], sql, params)

    def test_catalog_links_name_groups_and_albums_of_the_catalog(self):
        groups = {r[0] for r in self.catalog("select GroupID from Groups")}
        albums = set(self.catalog("select GroupID, AlbumID from Albums"))
        for page in ("/pages/news", "/pages/charts"):
            text = self.get(page)
            group_links = [int(g) for g in re.findall(r'href="opengroup:(\d+),0"', text)]
            album_links = [(int(g), int(a)) for g, a in re.findall(r'href="openalbum:(\d+),(\d+),0"', text)]
            self.assertTrue(group_links and album_links, page)
            self.assertTrue(set(group_links) <= groups, page)
            self.assertTrue(set(album_links) <= albums, page)

    def test_order_pages_list_the_songs_in_order(self):
        names = dict(self.catalog("select SongID, Name from Songs where GroupID = 1 and AlbumID = 1"))
        for path in ("/pages/order?session=E&group=1&album=1&S1=3&S2=1&ref=200&lang=en",
                     "/pages/order-oe?session=E&group=1&album=1&songs=3-1-&ref=200&lang=en"):
            text = self.get(path)
            self.assertLess(text.index(names[3]), text.index(names[1]), path)
            self.assertNotIn(names[2], text, path)
            self.assertIn('id="buy"', text)
            self.assertIn('href="/pages/news?session=E"', text)
            self.assertIn('name="kind" value="%s"' % ("oe" if "order-oe" in path else "file"), text)

    def test_unknown_album_has_nothing_to_buy(self):
        text = self.get("/pages/order?session=E&group=999&album=1&S1=1&ref=200&lang=en")
        self.assertNotIn('id="buy"', text)
        self.assertIn('id="cancel"', text)
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.post("/pages/buy", b"group=999&album=1&kind=file&songs=1")
        self.assertEqual(e.exception.code, 400)

    def test_buy_charges_once_and_goes_on_to_closewindow(self):
        self.assertEqual(self.balance(), "12.50")
        order = self.get("/pages/order?session=E&group=1&album=1&S1=1&S2=2&ref=200&lang=en")
        total = re.search(r'id="total">([\d.]+)<', order).group(1)
        answer = self.post("/pages/buy", b"session=E&group=1&album=1&kind=file&songs=1,2")
        self.assertIn('window.location.href = "/pages/order-done?closewindow=1&session=E"', answer)
        after = self.balance()
        self.assertEqual("%.2f" % (12.50 - float(total)), after)
        # The same songs again: already bought, nothing charged.
        self.post("/pages/buy", b"session=E&group=1&album=1&kind=file&songs=1,2")
        self.assertEqual(self.balance(), after)
        # The bought files are served by the file server.
        with urllib.request.urlopen(self.base + "/fileserver/key/5001", timeout=60) as r:
            self.assertEqual(len(r.read()), 64)

    def test_too_low_balance_disables_buy(self):
        self.post("/_control/config", b'{"balance": "0.10"}')
        text = self.get("/pages/order?session=E&group=1&album=1&S1=1&ref=200&lang=en")
        self.assertIn('id="buy" type="submit" disabled', text)
        self.assertIn("too low", text)


if __name__ == "__main__":
    unittest.main()
