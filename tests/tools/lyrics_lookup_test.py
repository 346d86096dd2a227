"""lyrics-lookup against the services' stand-in (tools/lyrics-stub): one JSON
line a lookup, null for nothing, exit 2 for bad arguments, and the content
policy and endpoints read as the deck reads them.

usage: lyrics_lookup_test.py LYRICS_LOOKUP [--sanitizer=...]
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

TOOL = None
STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lyrics-stub", "lyrics_stub.py")


def fixture(name):
    with open(os.path.join(os.path.dirname(STUB), "fixtures", name), encoding="utf-8") as f:
        return json.load(f)


class StubCase(unittest.TestCase):
    """The services' stand-in, shared by the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.stub = subprocess.Popen(["/usr/bin/python3", STUB], stdout=subprocess.PIPE)
        cls.origin = "http://127.0.0.1:%d" % int(cls.stub.stdout.readline())
        cls.folder = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.stub.terminate()
        cls.stub.wait(30)
        cls.stub.stdout.close()
        cls.folder.cleanup()

    def environment(self, licensed=False):
        info = os.path.join(self.folder.name, "Info.json")
        with open(info, "w") as f:
            json.dump({"VeltraneLicensedMusicContent": licensed}, f)
        keys = ["lrclib", "qqSearch", "qqApi", "qqSite", "catalog", "qqImage"]
        return dict(os.environ, VELTRANE_INFO_FILE=info,
                    VELTRANE_LYRICS_ENDPOINTS=json.dumps({k: self.origin for k in keys}))

    def stub_log(self):
        with urllib.request.urlopen(self.origin + "/_stub/log", timeout=30) as reply:
            return [entry["path"] for entry in json.load(reply)]

    def reset_log(self):
        urllib.request.urlopen(urllib.request.Request(self.origin + "/_stub/reset", data=b"", method="POST"), timeout=30)

    def lookup(self, *arguments, licensed=False):
        result = subprocess.run([TOOL, *arguments], capture_output=True, env=self.environment(licensed), timeout=60)
        return result.returncode, result.stdout.decode(), result.stderr.decode()


class LyricsLookupTest(StubCase):
    def test_each_lookup_prints_one_json_line(self):
        cover = self.origin + "/image/cover.jpg"
        cases = [
            (["lrclib", "--title", "Track One", "--artist", "Alpha", "--duration", "215.5"],
             {"provider": "lrclib", "synced": True, "plain": "First line\nSecond line\nThird line",
              "lines": [{"t": 1, "text": "First line"}, {"t": 4.5, "text": "Second line"},
                        {"t": 8, "text": "Third line"}]}),
            (["qq-lyric", "--song-mid", "tags"],
             {"provider": "qqmusic", "synced": False, "lines": [], "plain": "此歌曲为没有填词的纯音乐，请您欣赏"}),
            (["qq-lyric", "--song-mid", "blocked"], None),
            (["qq-track", "--title", "Qing Tian", "--artist", "Zhou", "--duration", "271"],
             {"title": "Qing Tian", "artist": "Zhou", "album": "Ye Hui Mei", "duration": 270, "songMid": "003bbb",
              "albumMid": "000MkMni19ClKG"}),
            (["qq-album", "--song-mid", "005ddd"], "003RMaRI1iFoYd"),
            (["catalog", "--title", "Track One", "--artist", "Alpha", "--duration", "215", "--album", "Demo"],
             [{"title": "Track One", "artist": "Alpha", "album": "Demo", "duration": 215.3, "artworkURL": cover},
              {"title": "Track One (Remix)", "artist": "Alpha & Beta", "duration": 216,
               "artworkURL": self.origin + "/image/cover.png"}]),
            (["catalog", "--country", "-"], []),
            (["get", self.origin + "/splcloud/fcgi-bin/smartbox_new.fcg", "--referer", "x", "--timeout", "1"],
             fixture("qq_smartbox.json")),
            (["get", self.origin + "/nothing/here"], None),
            (["download", cover, "--timeout", "5"],
             {"bytes": 236, "sha256": "94392ad995eae6dcc8a02e268704c1f4dcfbbc66ee94d4578cb822c7acff4205"}),
            (["download", "file:///etc/hostname"], None),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                status, out, err = self.lookup(*arguments)
                self.assertEqual(status, 0, err)
                self.assertEqual(out.count("\n"), 1)
                self.assertEqual(json.loads(out), expected)

    def test_catalog_countries_in_order_default_tw(self):
        self.reset_log()
        self.lookup("catalog", "--title", "T")
        self.lookup("catalog", "--title", "T", "--country", "us", "--country", "-")
        with urllib.request.urlopen(self.origin + "/_stub/log", timeout=30) as reply:
            countries = [dict(e["query"]).get("country") for e in json.load(reply)]
        self.assertEqual(countries, ["tw", "us", None])

    def test_policy_off_asks_qq_nothing(self):
        self.reset_log()
        for arguments in (["qq-lyric", "--song-mid", "plain"], ["qq-track", "--title", "Qing Tian"],
                          ["qq-album", "--song-mid", "005ddd"]):
            with self.subTest(arguments=arguments):
                self.assertEqual(self.lookup(*arguments, licensed=True)[:2], (0, "null\n"))
        self.assertEqual(self.stub_log(), [])

    def test_bad_arguments_exit_2(self):
        for arguments in ([], ["nonsense"], ["lrclib", "--duration", "abc"], ["lrclib", "--referer", "x"],
                          ["get"], ["get", "u", "v"], ["get", "u", "--timeout", "0"], ["lrclib", "--title"],
                          ["qq-lyric", "--title", "x"], ["lrclib", "--title", "a", "--title", "b"]):
            with self.subTest(arguments=arguments):
                status, out, err = self.lookup(*arguments)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertIn("usage:", err)
        env = self.environment()
        env["VELTRANE_LYRICS_ENDPOINTS"] = '{"lrclib": "file:///tmp"}'
        result = subprocess.run([TOOL, "lrclib", "--title", "x"], capture_output=True, env=env, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn("VELTRANE_LYRICS_ENDPOINTS", result.stderr.decode())

    def test_help_prints_the_usage(self):
        status, out, err = self.lookup("--help")
        self.assertEqual((status, err), (0, ""))
        for part in ("get URL", "download URL", "fetch", "batch FILE", "VELTRANE_LYRICS_ENDPOINTS"):
            self.assertIn(part, out)

    def test_a_failed_transfer_is_named_on_standard_error(self):
        import socket
        # A port nothing listens on (bound and closed again), and one that
        # takes connections and never answers.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        mute = "http://127.0.0.1:%d/x" % silent.getsockname()[1]
        cases = [(["get", "http://127.0.0.1:%d/x" % closed], "lyrics-lookup: connection failed: "),
                 (["download", "http://127.0.0.1:%d/x" % closed], "lyrics-lookup: connection failed: "),
                 (["get", mute, "--timeout", "0.3"], "lyrics-lookup: timed out: "),
                 (["download", mute, "--timeout", "0.3"], "lyrics-lookup: timed out: ")]
        for arguments, named in cases:
            with self.subTest(arguments=arguments):
                status, out, err = self.lookup(*arguments)
                self.assertEqual((status, out), (0, "null\n"))
                self.assertTrue(err.startswith(named), err)
                self.assertEqual(err.count("\n"), 1, err)
        # An answer that is no JSON is no transfer failure: nothing on standard error.
        self.assertEqual(self.lookup("get", self.origin + "/_stub/log-not-there"), (0, "null\n", ""))

ROUTES = os.path.join(os.path.dirname(STUB), "fixtures", "routes.json")
LYRIC_PATH = "/lyric/fcgi-bin/fcg_query_lyric_new.fcg"
TRACK = ["--title", "Track One", "--artist", "Alpha", "--album", "Demo", "--duration", "215"]
NONE = {"provider": "none", "synced": False, "lines": []}


class FetchTest(StubCase):
    """fetch and batch: every answer of the lyrics front as it arrives."""

    def set_routes(self, routes):
        request = urllib.request.Request(self.origin + "/_stub/routes", data=json.dumps(routes).encode(),
                                         method="POST")
        urllib.request.urlopen(request, timeout=30)
        self.reset_log()

    def tearDown(self):
        with open(ROUTES, encoding="utf-8") as f:
            self.set_routes(json.load(f))

    def answers(self, out):
        return [json.loads(line) for line in out.splitlines()]

    def test_second_call_is_answered_from_the_cache(self):
        self.reset_log()
        status, out, err = self.lookup("fetch", *TRACK, "--bundle-id", "org.example.Player", "--repeat", "2")
        self.assertEqual(status, 0, err)
        first, second = self.answers(out)
        self.assertEqual(first["answer"]["provider"], "lrclib")
        self.assertEqual(second["answer"], first["answer"])
        self.assertEqual(self.stub_log(), ["/api/get"])

    def test_refusals_answer_null_and_ask_nothing(self):
        self.reset_log()
        for arguments, licensed in ((["--title", "  Not Playing "], False), (["--title", " "], False),
                                    (TRACK + ["--bundle-id", "org.example.Player"], True)):
            with self.subTest(arguments=arguments, licensed=licensed):
                status, out, err = self.lookup("fetch", *arguments, licensed=licensed)
                self.assertEqual(status, 0, err)
                self.assertEqual([a["answer"] for a in self.answers(out)], [None])
        self.assertEqual(self.stub_log(), [])

    def test_nothing_found_answers_the_empty_result(self):
        self.set_routes([])
        status, out, err = self.lookup("fetch", *TRACK, "--bundle-id", "org.example.Player")
        self.assertEqual(status, 0, err)
        self.assertEqual([a["answer"] for a in self.answers(out)], [NONE])

    def test_the_race_waits_for_a_synced_lyric(self):
        # The music player (none runs here) answers nothing; lrclib's plain
        # words come at once, QQ Music's timed lines after 1 s. The race's own
        # 3.4 s is lengthened: a machine loaded enough can spend it before QQ
        # Music's second request leaves.
        self.set_routes([
            {"path": "/api/get", "file": "lrclib_plain_only.json"},
            {"path": "/soso/fcgi-bin/search_for_qq_cp", "file": "qq_client_search.json"},
            {"path": LYRIC_PATH, "file": "qq_lyric_plain.json", "delay": 1},
        ])
        status, out, err = self.lookup("fetch", "--title", "Qing Tian", "--artist", "Zhou", "--duration", "270",
                                       "--bundle-id", "com.apple.Music", "--settle", "1", "--race-wait", "60")
        self.assertEqual(status, 0, err)
        answers = self.answers(out)
        self.assertEqual(len(answers), 1, out)
        self.assertEqual(answers[0]["answer"]["provider"], "qqmusic")
        self.assertTrue(answers[0]["answer"]["synced"])
        self.assertGreaterEqual(answers[0]["ms"], 1000)

    def batch(self, tracks, *arguments, environment=None):
        path = os.path.join(self.folder.name, "tracks.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(json.dumps(t) + "\n" for t in tracks))
        return subprocess.Popen([TOOL, "batch", path, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=environment or self.environment(), text=True)

    def test_concurrent_calls_share_one_lookup_in_call_order(self):
        self.set_routes([{"path": "/api/get", "file": "lrclib_record.json", "delay": 0.5}])
        track = {"title": "Track One", "artist": "Alpha", "album": "Demo", "duration": 215,
                 "bundleId": "org.example.Player"}
        process = self.batch([track, dict(track, title=" Track One "), {"title": "Not Playing"}])
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, err)
        answers = self.answers(out)
        self.assertEqual([a["i"] for a in answers], [2, 0, 1])
        self.assertEqual(answers[0]["answer"], None)
        self.assertEqual(answers[1]["answer"], answers[2]["answer"])
        self.assertEqual(answers[1]["answer"]["provider"], "lrclib")
        self.assertEqual(self.stub_log(), ["/api/get"])

    def test_bad_batch_lines_exit_2_before_any_call(self):
        for text, reason in (('{"title": 3}\n', '"title" is not a string'), ("[1]\n", "not a JSON object"),
                             ('{"title": "a"}\n{"duration": "long"}\n', 'line 2: "duration" is not a number')):
            with self.subTest(text=text):
                self.reset_log()
                path = os.path.join(self.folder.name, "bad.jsonl")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                status, out, err = self.lookup("batch", path)
                self.assertEqual((status, out), (2, ""))
                self.assertIn(reason, err)
                self.assertEqual(self.stub_log(), [])
        self.assertEqual(self.lookup("batch", os.path.join(self.folder.name, "missing"))[0], 2)


class HangingServicesTest(unittest.TestCase):
    """Every service on a black hole: no call waits on the network, every
    track is answered once, and the lookup threads leave afterwards."""

    def test_hundred_tracks_on_the_black_hole(self):
        hole = subprocess.Popen(["/usr/bin/python3", STUB, "--black-hole"], stdout=subprocess.PIPE)
        folder = tempfile.TemporaryDirectory()
        try:
            origin = "http://127.0.0.1:%d" % int(hole.stdout.readline())
            keys = ["lrclib", "qqSearch", "qqApi", "qqSite", "catalog", "qqImage"]
            environment = dict(os.environ, VELTRANE_LYRICS_ENDPOINTS=json.dumps({k: origin for k in keys}),
                               VELTRANE_INFO_FILE=os.path.join(folder.name, "none.json"))
            path = os.path.join(folder.name, "tracks.jsonl")
            with open(path, "w", encoding="utf-8") as f:
                for i in range(100):
                    f.write(json.dumps({"title": "Song %d" % i, "artist": "Artist %d" % i, "album": "Album",
                                        "duration": 200 + i, "bundleId": "org.example.Player"}) + "\n")
            process = subprocess.Popen([TOOL, "batch", path, "--settle", "25"], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, env=environment)
            answers = []
            for line in process.stdout:
                answers.append(json.loads(line))
                if len(answers) == 100:
                    break
            last = time.monotonic()
            # The lookup threads idle out; what stays is the process's own.
            threads = None
            while time.monotonic() - last < 15:
                threads = threads_of(process.pid)
                if threads <= 4:
                    break
                time.sleep(0.5)
            self.assertLessEqual(threads, 4, "lookup threads still there %.1f s after the last answer"
                                 % (time.monotonic() - last))
            out, err = process.communicate(timeout=120)
            self.assertEqual(process.returncode, 0, err)
            answers += [json.loads(line) for line in out.splitlines()]
            self.assertEqual(sorted(a["i"] for a in answers), list(range(100)), "each track answered once")
            self.assertTrue(all(a["answer"] == NONE for a in answers))
            # Generous: the call only registers the lookup; the network is
            # waited on by the lookup's own thread.
            self.assertLess(max(a["callMs"] for a in answers), 1000)
            self.assertLess(max(a["ms"] for a in answers), 110000)
        finally:
            hole.terminate()
            hole.wait(30)
            hole.stdout.close()
            folder.cleanup()


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    if len(sys.argv) > 1 and sys.argv[1].startswith("--sanitizer="):
        sys.argv.pop(1)
    unittest.main(verbosity=2)
