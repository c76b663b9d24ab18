"""End to end: the automation methods over the control socket through the Python module, hostile control
clients, and the hand-over of a script from a second tolvane."""
import contextlib
import io
import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

from tolvane_harness import TOLVANE_BIN, Tolvane, free_port, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "automation"))
import tolvane_control  # noqa: E402

INI = "[Setup]\nlocal.port.nntp=%d\nlocal.port.pop3=%d\nlocal.port.smtp=%d\nlocal.autostart.nntp=0\n" \
      "local.autostart.pop3=0\nlocal.autostart.smtp=0\nlog.file.mask=FFFF\n"


def ini(nntp_port=None):
    """Settings with free ports; with `nntp_port` the local NNTP server starts on it."""
    text = INI % (nntp_port or free_port(), free_port(), free_port())
    return text.replace("local.autostart.nntp=0", "local.autostart.nntp=1") if nntp_port else text


def groups(d):
    with open(os.path.join(d, "Groups.hst"), "wb") as f:
        f.write(b"local.test\r\nlocal.other\r\n")
    with open(os.path.join(d, "Scores.hst"), "wb") as f:
        f.write(b"[local.]\r\n+5 Subject auto\r\n")


ARTICLE = ("From: tester@example.invalid\r\nSubject: auto\r\nNewsgroups: local.test\r\n"
           "Message-ID: <auto1@example.invalid>\r\n\r\ncaf\u00e9 and \u00fc\r\n")


def raw_call(f, method, params, request_id=1):
    f.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}).encode() + b"\n")
    f.flush()
    return json.loads(f.readline())


class AutomationTest(unittest.TestCase):
    def test_methods_through_the_python_module(self):
        with Tolvane(ini(), setup=groups) as t:
            t.start()
            main = os.path.realpath(t.main_dir) + "/"
            with tolvane_control.connect(t.main_dir, timeout=30) as c:
                self.assertTrue(c.ControlGetInfo().startswith("Tolvane Vr. " + c.ControlGetVersion() + ", /"))
                paths = [("ControlGetPath", ""), ("ControlGetTscPath", ""), ("ControlGetTsmPath", ""),
                         ("ControlGetLogsPath", "Logs/"), ("ControlGetServerPath", "Server/"),
                         ("ControlGetGroupsPath", "Groups/"), ("ControlGetMailsPath", "Mails/"),
                         ("ControlGetNewsOutPath", "Groups/News.Out/"), ("ControlGetMailsOutPath", "Mails/Mail.Out/")]
                for method, rel in paths:
                    self.assertEqual(getattr(c, method)(), main + rel, method)

                self.assertGreaterEqual(c.NewsGrpCount(), 2)
                i = c.NewsGrpIndex("LOCAL.TEST")
                self.assertEqual(c.NewsGrpName(i), "local.test")
                self.assertEqual(c.NewsGrpOpen("no.such.group"), -1)
                self.assertFalse(os.path.exists(t.path("Groups", "no.such.group")))

                self.assertEqual(c.NewsScoreListFor("local.test"), "+5 Subject auto\r\n")
                self.assertEqual(c.NewsScoreTest("local.test", ARTICLE, ""),
                                 {"Result": 5, "MatchLog": "+5 Subject auto\r\n"})
                self.assertIs(c.NewsImport(ARTICLE, "", False, False), True)
                # An article larger than the output bound is one answer, not a reason to drop the client.
                big = ARTICLE.replace("auto1@", "big1@").replace("caf", "x" * (12 << 20) + "caf")
                self.assertIs(c.NewsImport(big, "local.other", False, False), True)
                h = c.NewsGrpOpen("local.test")
                self.assertGreaterEqual(h, 0)
                self.assertEqual((c.NewsArtCount(h), c.NewsArtNoMin(h), c.NewsArtNoMax(h)), (1, 1, 1))
                text = c.NewsArtText(h, 1)
                self.assertIn(b"caf\xe9 and \xfc\r\n", tolvane_control.text_bytes(text))  # 8-bit, byte for byte
                self.assertTrue(c.NewsArtTextExport(h, 1))
                self.assertEqual(c.NewsArtText(h, 99), "")
                self.assertIsNone(c.NewsGrpClose(h))
                self.assertEqual(c.NewsArtCount(h), -1)

                hb = c.NewsGrpOpen("local.other")
                self.assertGreater(len(c.NewsArtText(hb, c.NewsArtNoMax(hb))), 12 << 20)
                c.NewsGrpClose(hb)
                self.assertEqual(c.NewsLocateMID("<auto1@example.invalid>"),
                                 {"Result": True, "Groupname": "local.test", "ArtNo": 1})
                self.assertEqual(c.NewsLocateMID2("<none@example.invalid>", "g", 5),
                                 {"Result": False, "Groupname": "g", "ArtNo": 5})
                self.assertEqual(c.ControlFlush(), 0)
                self.assertIs(c.NewsDeleteByMID("<auto1@example.invalid>"), True)
                self.assertIs(c.NewsLocateMID("<auto1@example.invalid>")["Result"], False)

                self.assertEqual(c.ControlRunScript("none.tsc", "x", True), 0)
                self.assertTrue(t.wait_log('Script "none.tsc" not found!'))
                c.ControlAddLog("hello from python", 5)
                self.assertTrue(t.wait_log("hello from python"))

                c.AccountSetPassword("admin", "first")
                self.assertEqual(c.ControlChangePassword("admin", "wrong", "second"), 0)
                self.assertEqual(c.ControlChangePassword("nobody", "first", "second"), 0)
                self.assertEqual(c.ControlChangePassword("admin", "first", "second"), 1)
                self.assertIsNone(c.ControlSetLogin("news.example.invalid", "user", "pw"))

                # Control commands 3 to 7: the servers end in the requested state.
                self.assertEqual(c.ControlGetStatus(1, 1), 0)
                self.assertEqual(c.ControlMessage(3, 1), 0)
                self.assertEqual(c.ControlMessage(3, 1), 0)  # already running: unchanged
                self.assertEqual(c.ControlGetStatus(1, 1), 1)
                self.assertEqual(c.ControlMessage(3, 0), 0)
                self.assertEqual(c.ControlGetStatus(1, 1), 0)
                self.assertEqual([c.ControlMessage(m, p) for m, p in ((4, 1), (5, 1), (6, 1), (7, 0), (7, 1))],
                                 [0, 0, 0, 0, 0])
                self.assertEqual((c.ControlGetStatus(1, 2), c.ControlGetStatus(1, 3)), (1, 1))
                self.assertEqual([c.ControlMessage(m, 0) for m in (4, 5, 4)], [0, 0, 0])
                self.assertEqual((c.ControlGetStatus(1, 2), c.ControlGetStatus(1, 3)), (0, 0))
                self.assertEqual(c.ControlMessage(9, 1), 1)

                with self.assertRaises(tolvane_control.TolvaneError) as e:
                    c.call("NoSuchMethod")
                self.assertEqual(e.exception.code, -32601)
                for args in [("NewsGrpOpen",), ("NewsGrpOpen", "a", "b"), ("NewsArtCount", "x"),
                             ("NewsImport", "t", "", "maybe", False)]:
                    with self.assertRaises(tolvane_control.TolvaneError) as e:
                        c.call(*args)
                    self.assertEqual(e.exception.code, -32602, args)
                with self.assertRaises(TypeError):
                    c.NewsGrpOpen()

                # The close is posted with at least 100 ms: the call is answered, then the process ends.
                self.assertEqual(c.ControlMessage(1, 0), 0)
            self.assertEqual(t.wait_exit(), 0)
            self.assertIn("Message(1,100)", t.log())

    def test_readme_examples_of_the_python_module(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        part = text[text.index("### Python"):text.index("### Accounts")]
        blocks, block = [], []
        for line in part.splitlines() + [""]:
            if line.startswith("    "):
                block.append(line[4:])
            elif block:
                blocks.append("\n".join(block))
                block = []
        self.assertEqual(len(blocks), 4, blocks)

        def setup(d):
            groups(d)
            with open(os.path.join(d, "job.tsc"), "wb") as f:
                f.write(b'#!ts2\r\nprint("job ", paramstr(1), "+", paramstr(2))\r\n')

        def edit_the_files(main_dir):
            with open(os.path.join(main_dir, "Groups.hst"), "ab") as f:
                f.write(b"local.added\r\n")

        with Tolvane(ini(), setup=setup) as t:
            t.start()
            saved = os.environ.get("TOLVANE_HOME")
            os.environ["TOLVANE_HOME"] = t.main_dir
            try:
                scope = {"edit_the_files": edit_the_files}
                with contextlib.redirect_stdout(io.StringIO()):
                    for code in blocks[1:]:  # the first one closes Tolvane: it runs last
                        exec(compile(code, "README.md", "exec"), scope)
                self.assertIn("{script job.tsc} > job first+second", t.log())
                self.assertIn("{purge all groups} End", t.log())
                with tolvane_control.connect(t.main_dir, timeout=30) as c:
                    self.assertGreaterEqual(c.NewsGrpIndex("local.added"), 0)
                with contextlib.redirect_stdout(io.StringIO()) as out:
                    exec(compile(blocks[0], "README.md", "exec"), scope)
                self.assertIn("Tolvane Vr. ", out.getvalue())
            finally:
                if saved is None:
                    os.environ.pop("TOLVANE_HOME", None)
                else:
                    os.environ["TOLVANE_HOME"] = saved
            self.assertEqual(t.wait_exit(), 0)
            self.assertIn("Message(1,100)", t.log())

    def test_long_close_delay_keeps_serving(self):
        with Tolvane(ini()) as t:
            t.start()
            with tolvane_control.connect(t.main_dir, timeout=30) as c:
                self.assertEqual(c.ControlMessage(1, 600000), 0)  # a close in ten minutes
                self.assertEqual(c.ControlGetVersion(), c.ControlGetVersion())
            self.assertIsNone(t.proc.poll())
            t.signal(signal.SIGTERM)  # still answered at once
            self.assertEqual(t.wait_exit(), 0)

    def test_tolvanectl_call_sends_numbers_only_for_their_exact_decimal_text(self):
        with Tolvane(ini()) as t:
            t.start()
            for arg in ("0123", "+42", " 7", "-0", "1e3", "99999999999"):
                t.ctl("call", "ControlAddLog", "arg[%s]" % arg, "4")
                t.ctl("call", "ControlAddLog", arg, "4")
            # A password that looks like a number is stored as typed: the old one must be given as typed too.
            self.assertEqual(t.ctl("call", "ControlChangePassword", "admin", "", "0123").stdout.strip(), "1")
            self.assertEqual(t.ctl("call", "ControlChangePassword", "admin", "123", "x").stdout.strip(), "0")
            self.assertEqual(t.ctl("call", "ControlChangePassword", "admin", "0123", "x").stdout.strip(), "1")
            # Exact decimal texts still go as numbers.
            self.assertEqual(t.ctl("call", "NewsGrpIndex", "internal.misc").stdout.strip(), "0")
            self.assertEqual(t.ctl("call", "NewsGrpName", "0").stdout.strip(), "internal.misc")
            lines = t.log().split("\r\n")
            for arg in ("0123", "+42", " 7", "-0", "1e3", "99999999999"):
                self.assertTrue(any(l.endswith("} " + arg) for l in lines), arg)

    def test_hostile_control_clients(self):
        nntp_port = free_port()
        with Tolvane(ini(nntp_port)) as t:
            t.start()
            sock = t.path("tolvane.sock")

            def client():
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                c.settimeout(30)
                c.connect(sock)
                return c, c.makefile("rwb")

            c, f = client()
            # Not JSON, not a request, nesting far too deep (in "id" and in "params"): errors, and the
            # connection goes on.
            f.write(b"{not json\n")
            f.flush()
            self.assertEqual(json.loads(f.readline())["error"]["code"], -32700)
            f.write(b"[1,2]\n")
            f.flush()
            self.assertEqual(json.loads(f.readline())["error"]["code"], -32600)
            for deep in [b'{"jsonrpc":"2.0","id":' + b"[" * 100000 + b"]" * 100000 + b',"method":"ControlGetVersion"}',
                         b'{"jsonrpc":"2.0","id":1,"method":"ControlGetVersion","params":' + b"[" * 65 +
                         b"]" * 65 + b"}"]:
                f.write(deep + b"\n")
                f.flush()
                self.assertEqual(json.loads(f.readline())["error"]["code"], -32600)
            self.assertIsInstance(raw_call(f, "ControlGetVersion", [])["result"], str)
            c.close()
            # A line over the bound is answered with an error and skipped; the connection goes on.
            f.write(b'{"x":"' + b"a" * (17 << 20) + b'"}\n')
            f.flush()
            self.assertEqual(json.loads(f.readline())["error"]["code"], -32600)
            self.assertIsInstance(raw_call(f, "ControlGetVersion", [])["result"], str)
            c.close()

            # A client that sends many requests and never reads is dropped; another is served meanwhile.
            greedy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            greedy.settimeout(30)
            greedy.connect(sock)
            request = b'{"jsonrpc":"2.0","id":1,"method":"ControlGetInfo"}\n' * 1000
            dropped = False
            for _ in range(400):
                try:
                    greedy.sendall(request)
                except OSError:
                    dropped = True
                    break
            self.assertTrue(dropped)
            greedy.close()
            c, f = client()
            self.assertIsInstance(raw_call(f, "ControlGetVersion", [])["result"], str)
            c.close()
            self.assertTrue(t.wait_log("Control socket: client over its output bound, disconnected"))
            # The local NNTP server went on serving all along.
            with socket.create_connection(("127.0.0.1", nntp_port), timeout=30) as n:
                self.assertRegex(n.makefile("rb").readline(), rb"^20[01] ")

            # A peer of another user is refused (needs root to act as another user).
            if os.geteuid() == 0:
                os.chmod(t.main_dir, 0o711)
                os.chmod(sock, 0o666)
                code = ("import socket,sys\n"
                        "s = socket.socket(socket.AF_UNIX); s.settimeout(20); s.connect(sys.argv[1])\n"
                        "try:\n"
                        "    s.sendall(b'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ControlGetVersion\"}\\n')\n"
                        "    print('answer' if s.recv(100) else 'closed')\n"
                        "except (ConnectionResetError, BrokenPipeError):\n"
                        "    print('closed')\n")
                r = subprocess.run([sys.executable, "-c", code, sock], capture_output=True, text=True, timeout=60,
                                   user=65534, group=65534)
                self.assertEqual(r.stdout.strip(), "closed", r.stderr)
                self.assertTrue(t.wait_log("Control socket: connection of user 65534 refused"))
            c, f = client()
            self.assertIsInstance(raw_call(f, "ControlGetVersion", [])["result"], str)
            c.close()

    def test_every_interface_method_with_its_parameter_count(self):
        # The module's table is the interface: each method is offered, and a count outside its bounds is refused
        # before the method runs.
        interface = tolvane_control.METHODS[:57]
        with Tolvane(ini()) as t:
            t.start()
            with tolvane_control.connect(t.main_dir, timeout=30) as c:
                for name, params in interface:
                    required = len([p for p in params if not p.startswith("*")])
                    want = str(required) if required == len(params) else "%d to %d" % (required, len(params))
                    for count in ([required - 1] if required else []) + [len(params) + 1]:
                        with self.assertRaises(tolvane_control.TolvaneError, msg=name) as e:
                            c.call(name, *([0] * count))
                        self.assertEqual((e.exception.code, e.exception.message),
                                         (-32602, "%s takes %s parameter(s), got %d" % (name, want, count)))
                self.assertEqual(c.ControlGetVersion(), c.call("ControlGetVersion"))
            self.assertNotIn("is not offered", t.log())

    def test_task_and_transfer_methods_without_remote_servers(self):
        with Tolvane(ini(), setup=groups) as t:
            t.start()
            nobody = str(free_port())  # nothing listens there
            with tolvane_control.connect(t.main_dir, timeout=60) as c:
                table = [("ControlIsIdle", (), True), ("ControlThreadCount", (), 0), ("ControlWaitIdle", (0,), True),
                         ("ControlWaitIdle", (250,), True),
                         # No news, POP3 or SMTP server is configured: nothing to start, no job queued.
                         ("ControlRunNewsPost", ("",), 0), ("ControlRunNewsPull", ("",), 0),
                         ("ControlRunMail", ("",), 0), ("ControlRunMail", (), 0), ("NewsJobsClear", (), 0),
                         ("NewsJobsPullDef", ("",), 0), ("NewsJobsPostDef", ("",), 0),
                         ("NewsJobsPull", ("news.example.invalid", ""), 0),
                         ("NewsJobsPost", ("news.example.invalid", "", ""), 0), ("NewsJobsStart", ("",), 0),
                         # No dial-up provider, and no login stored in slot $9.
                         ("RasDial", ("Home", "u", "p"), False), ("RasDial", ("Home", "$9", ""), False),
                         ("RasIsConnected", (), False), ("RasHangup", (), None),
                         ("ControlSetLogin", ("news.example.invalid", "$9", ""), None)]
                for method, args, want in table:
                    self.assertEqual(getattr(c, method)(*args), want, (method, args))
                self.assertIsInstance(c.RasLastError(), int)
                self.assertEqual(t.log().count('Missing username/password for "$9"!'), 2)
                # Each start answers 1 at once; the idle wait without limit returns when the task has ended.
                starts = [("ControlRunPurge", (1,), "{purge all groups} End"),
                          ("ControlRunPurgeGroup", ("local.test",), "{purge local.test} End"),
                          ("ControlRunRebuildHistory", (), "{rebuild history} End"),
                          ("ControlRunRebuildGlobalLists", (0,), "{rebuild global lists} End"),
                          ("ControlRunFetchMail", ("127.0.0.1", nobody, "u", "p", "admin"), "{fetchmail 127.0.0.1} End"),
                          ("ControlRunSendMail", ("127.0.0.1", nobody, ""), "{sendmail 127.0.0.1} End"),
                          ("ControlRunSendMailAuth", ("127.0.0.1", nobody, "u", "p", ""), "{sendmail 127.0.0.1} End")]
                for method, args, end in starts:
                    ends = t.log().count(end)
                    self.assertEqual(getattr(c, method)(*args), 1, method)
                    self.assertIs(c.ControlWaitIdle(0), True, method)
                    self.assertEqual(t.log().count(end), ends + 1, method)
                self.assertEqual(c.ControlThreadCount(), 0)

    def test_maintenance_is_refused_while_a_transfer_runs(self):
        with Tolvane(ini(), setup=groups) as t, socket.socket() as stall:
            stall.bind(("127.0.0.1", 0))
            stall.listen(4)
            stall.settimeout(30)
            t.start()
            with tolvane_control.connect(t.main_dir, timeout=60) as c, \
                    tolvane_control.connect(t.main_dir, timeout=60) as waiter:
                self.assertEqual(c.ControlRunFetchMail("127.0.0.1", str(stall.getsockname()[1]), "u", "p", "admin"), 1)
                held, _ = stall.accept()  # the fetch waits for a greeting that does not come
                self.assertEqual((c.ControlIsIdle(), c.ControlThreadCount()), (False, 1))
                self.assertIs(c.ControlWaitIdle(250), False)
                self.assertEqual([c.ControlRunPurge(65535), c.ControlRunPurgeGroup("local.test"),
                                  c.ControlRunRebuildHistory(), c.ControlRunRebuildGlobalLists(0)], [0, 0, 0, 0])
                self.assertEqual(c.ControlThreadCount(), 1)
                # An idle wait without limit is answered when the transfer has ended; others are served meanwhile.
                waiter._file.write(b'{"jsonrpc":"2.0","id":1,"method":"ControlWaitIdle","params":[0]}\n')
                waiter._file.flush()
                self.assertIs(c.ControlWaitIdle(250), False)  # still running
                held.close()
                self.assertEqual(json.loads(waiter._file.readline())["result"], True)
                self.assertIs(c.ControlIsIdle(), True)
            log = t.log()
            for name in ("{purge all groups}", "{purge local.test}", "{rebuild history}"):
                self.assertNotIn(name + " Start", log)
            self.assertEqual(log.count("{rebuild global lists} Start"), 1)  # only the one at start

    def test_reload_is_refused_during_a_configuration_change(self):
        with Tolvane(ini()) as t:
            t.start()

            def loads():
                return t.log().count("Configuration loaded")

            with tolvane_control.connect(t.main_dir, timeout=30) as editor, \
                    tolvane_control.connect(t.main_dir, timeout=30) as other:
                self.assertIs(editor.ConfigChangeBegin(), True)
                self.assertIs(editor.ConfigChangeBegin(), False)  # held already
                before = loads()
                self.assertEqual(other.ControlMessage(9, 1), 0)
                t.signal(signal.SIGHUP)
                self.assertTrue(t.wait_log("Signal(1)"))
                self.assertIs(other.ConfigChangeEnd(), False)  # it holds none, so the change goes on
                self.assertEqual(other.ControlMessage(9, 1), 0)
                self.assertEqual(loads(), before)
                self.assertIs(editor.ConfigChangeEnd(), True)
                self.assertEqual(other.ControlMessage(9, 1), 1)
                self.assertEqual(loads(), before + 1)
                self.assertIs(editor.ConfigChangeBegin(), True)
                self.assertEqual(other.ControlMessage(9, 1), 0)
            # The editor's connection has gone, and its change with it.
            with tolvane_control.connect(t.main_dir, timeout=30) as c:
                self.assertTrue(wait_for(lambda: c.ControlMessage(9, 1) == 1, 10))
            self.assertGreater(loads(), before + 1)

    def test_second_instance_hands_over_its_script(self):
        job = b'#!ts2\r\nsleep(1500)\r\nprint("params ", paramcount(), " ", paramstr(1), " ", paramstr(2))\r\n'

        def setup(d):
            groups(d)
            with open(os.path.join(d, "job.tsc"), "wb") as f:
                f.write(job)

        with Tolvane(ini(), setup=setup) as a, Tolvane(ini(), setup=setup) as b:
            a.start()
            b.start()
            # A second start with /w and parameters (behind the skipped "-Embedding" and "/svc"): the first
            # instance runs the script with the parameters joined by CR, and the second process returns only
            # after the script has ended (its line is printed after the sleep).
            r = subprocess.run([TOLVANE_BIN, "--main-dir", a.main_dir, "-Embedding", "/svc", "/w", "job.tsc", "a",
                                "b c"], capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            log = a.log()
            self.assertIn("{script job.tsc} > params 2 a b c", log)
            self.assertIn("Starting script: job.tsc, Wait=1", log)
            self.assertIn('Starting script: Parameters = "a?b c"', log)
            self.assertIn("WMCopyDataX(1, job.tsc?a?b c?1?mutexTolvane.App.", log)
            # Without /w the second process returns at once, before the script has printed.
            r = subprocess.run([TOLVANE_BIN, "--main-dir", a.main_dir, "job.tsc", "x"], capture_output=True,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("Starting script: job.tsc, Wait=0", a.log())
            self.assertEqual(a.log().count("{script job.tsc} > params"), 1)
            self.assertTrue(wait_for(lambda: "{script job.tsc} > params 1 x " in a.log(), 30))
            # A block meant for installation b is ignored by a, and b never heard of a's scripts.
            name_b = "mutexTolvane.App." + "".join(
                ch if ch.isascii() and ch.isalnum() else "_" for ch in (os.path.realpath(b.main_dir) + "/").lower())
            with tolvane_control.connect(a.main_dir, timeout=30) as c:
                self.assertIsNone(c.call("CopyData", 1, "x.tsc\f0\f" + name_b))
                self.assertIsNone(c.call("CopyData", 7, "x.tsc\f0\f" + name_b))
                self.assertIsNone(c.call("CopyData", 1, "\fx.tsc\f0\f" + name_b[:-1]))
                with self.assertRaises(tolvane_control.TolvaneError) as e:
                    c.call("CopyData", 1)
                self.assertEqual(e.exception.code, -32602)
            self.assertNotIn("Starting script: x.tsc", a.log())
            self.assertIn("WMCopyData ( 7 ) : unknown message ID received", a.log())
            self.assertNotIn("Starting script", b.log())
            # b's own second start reaches b only.
            r = subprocess.run([TOLVANE_BIN, "--main-dir", b.main_dir, "/w", "none.tsc"], capture_output=True,
                               timeout=60)
            self.assertEqual(r.returncode, 1, r.stderr)  # not found: named, and a failure
            self.assertIn(b"none.tsc was not started", r.stderr)
            self.assertIn('Script "none.tsc" not found!', b.log())
            self.assertNotIn("none.tsc", a.log())
            # Without a script the second start ends at once and hands nothing over.
            before = a.log().count("WMCopyDataX")
            r = subprocess.run([TOLVANE_BIN, "--main-dir", a.main_dir], capture_output=True, text=True, timeout=60)
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(a.log().count("WMCopyDataX"), before)

if __name__ == "__main__":
    unittest.main(verbosity=2)
