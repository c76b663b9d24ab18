"""Control a running Tolvane from Python (standard library only).

Tolvane listens on the Unix socket MainDir/tolvane.sock (only the same user is served) and speaks JSON-RPC 2.0,
one object per line. This module exposes every method of the automation interface under its own name, with
positional parameters:

    import tolvane_control
    with tolvane_control.connect() as t:                 # or connect(main_dir="/srv/news")
        print(t.ControlGetInfo())
        h = t.NewsGrpOpen("local.test")
        for n in range(t.NewsArtNoMin(h), t.NewsArtNoMax(h) + 1):
            print(t.NewsArtText(h, n)[:60])
        t.NewsGrpClose(h)
        found = t.NewsLocateMID("<abc@example.org>")     # {"Result": bool, "Groupname": ..., "ArtNo": ...}

A method with out-parameters besides its result returns a dict with "Result" and the out-parameters; a method
without a result returns None. A failing call raises TolvaneError (code, message); a method the running
Tolvane does not offer raises it with code -32601.

Texts carry one character per byte: characters U+0000 to U+00FF stand for the bytes 0 to 255 of the stored
text (article texts are 8-bit). `text_bytes()` turns a result into those bytes; a bytes argument is sent as
such a text.
"""
import json
import os
import socket

__all__ = ["TolvaneControl", "TolvaneError", "connect", "default_main_dir", "text_bytes", "METHODS"]

# Every method and its parameters, the automation interface first in its order; "*" marks a parameter that may
# be left out (an in/out parameter, or a trailing selection whose empty value means "all").
METHODS = [
    ("ControlGetInfo", ()),
    ("NewsGrpCount", ()),
    ("NewsGrpName", ("GrpIdx",)),
    ("NewsGrpIndex", ("GrpName",)),
    ("NewsGrpOpen", ("GrpName",)),
    ("NewsGrpClose", ("GrpHdl",)),
    ("NewsArtCount", ("GrpHdl",)),
    ("NewsArtText", ("GrpHdl", "ArtNo")),
    ("NewsArtNoMin", ("GrpHdl",)),
    ("NewsArtNoMax", ("GrpHdl",)),
    ("NewsArtTextExport", ("GrpHdl", "ArtNo")),
    ("ControlGetVersion", ()),
    ("ControlGetPath", ()),
    ("NewsScoreListFor", ("GrpName",)),
    ("ControlIsIdle", ()),
    ("ControlThreadCount", ()),
    ("ControlRunPurge", ("PurgeOptions",)),
    ("ControlWaitIdle", ("WaitTimeout",)),
    ("RasDial", ("ConnectionID", "Username", "Password")),
    ("RasHangup", ()),
    ("RasLastError", ()),
    ("RasIsConnected", ()),
    ("ControlSetLogin", ("Identifier", "Username", "Password")),
    ("ControlRunNewsPost", ("*ServerList",)),
    ("ControlRunNewsPull", ("*ServerList",)),
    ("ControlRunMail", ("*ServerList",)),
    ("NewsLocateMID", ("MessageID", "*Groupname", "*ArtNo")),
    ("ControlRunRebuildHistory", ()),
    ("NewsScoreTest", ("GrpName", "ArtText", "*MatchLog")),
    ("NewsDeleteByMID", ("MessageID",)),
    ("NewsImport", ("ArtText", "OverrideGroups", "IgnoreHistory", "MarkNoArchive")),
    ("ControlRunFetchMail", ("Server", "Port", "User", "Pass", "DestUser")),
    ("ControlRunSendMail", ("Server", "Port", "*FromSelection")),
    ("ControlMessage", ("Msg", "Param")),
    ("NewsLocateMID2", ("MessageID", "*Groupname", "*ArtNo")),
    ("ControlRunRebuildGlobalLists", ("*Options",)),
    ("NewsJobsClear", ()),
    ("NewsJobsPullDef", ("*ServerList",)),
    ("NewsJobsPostDef", ("*ServerList",)),
    ("NewsJobsPull", ("Servername", "*reGrpSelect")),
    ("NewsJobsPost", ("Servername", "*reGrpSelect", "*reMsgSelect")),
    ("NewsJobsStart", ("*ServerList",)),
    ("ControlRunSendMailAuth", ("Server", "Port", "User", "Pass", "*FromSelection")),
    ("ControlFlush", ()),
    ("ControlGetTscPath", ()),
    ("ControlGetLogsPath", ()),
    ("ControlGetServerPath", ()),
    ("ControlGetGroupsPath", ()),
    ("ControlGetMailsPath", ()),
    ("ControlGetNewsOutPath", ()),
    ("ControlGetMailsOutPath", ()),
    ("ControlAddLog", ("Info", "Typ")),
    ("ControlChangePassword", ("AccountName", "OldPW", "NewPW")),
    ("ControlGetTsmPath", ()),
    ("ControlRunScript", ("Skript", "Parameter", "Wait")),
    ("ControlGetStatus", ("Typ", "Server")),
    ("ControlRunPurgeGroup", ("GrpName",)),
    # Beyond the interface: a configuration change held by this connection (the reload of the settings,
    # control message 9, is refused until it ends or the connection closes) ...
    ("ConfigChangeBegin", ()),
    ("ConfigChangeEnd", ()),
    # ... the mail filter check of tolvanectl filter-check ...
    ("MailFilterTest", ("section", "mail", "*account", "*base64")),
    # ... and the account commands of tolvanectl.
    ("AccountList", ()),
    ("AccountAdd", ("Name", "*Model")),
    ("AccountSetPassword", ("Account", "Password")),
    ("AccountSetRight", ("Account", "Right", "Value")),
    ("AccountDelete", ("Account",)),
    # ... the status, the outbox and the backup of tolvanectl ...
    ("ControlStatusReport", ()),
    ("ControlOutboxList", ()),
    ("ControlBackup", ("file",)),
    # ... and the configuration methods (docs/CONFIG-API.md).
    ("ConfigNewsServerList", ()),
    ("ConfigNewsServerAdd", ("server", "*options")),
    ("ConfigNewsServerEdit", ("server", "*options")),
    ("ConfigNewsServerRemove", ("server", "*options")),
    ("ConfigNewsServerTest", ("server",)),
    ("ConfigGroupList", ("server", "*wildmat", "*limit")),
    ("ConfigSubscribe", ("server", "groups", "*options")),
    ("ConfigUnsubscribe", ("groups", "*server", "*options")),
    ("ConfigMailboxList", ()),
    ("ConfigMailboxAdd", ("server", "user", "localUser", "*options")),
    ("ConfigMailboxRemove", ("server", "*options")),
    ("ConfigRelayList", ()),
    ("ConfigRelayAdd", ("server", "*options")),
    ("ConfigRelayRemove", ("server", "*options")),
    ("ConfigAccountAdd", ("name", "*model")),
    ("ConfigSettingList", ()),
    ("ConfigSettingGet", ("key",)),
    ("ConfigSettingSet", ("key", "value", "*options")),
    ("ConfigSettingReset", ("key", "*options")),
]

MAX_ANSWER = 64 << 20


class TolvaneError(Exception):
    """A JSON-RPC error answered by Tolvane, or a connection that failed."""

    def __init__(self, code, message):
        super().__init__("%s (%s)" % (message, code))
        self.code = code
        self.message = message


def text_bytes(text):
    """The stored bytes of a text result."""
    return text.encode("latin-1")


def _argument(value):
    return value.decode("latin-1") if isinstance(value, (bytes, bytearray)) else value


def _read_ini_main(ini_path):
    """The value of "Main" in section "Directories" of a settings file, or ""."""
    try:
        with open(ini_path, "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
    except OSError:
        return ""
    section = None
    for line in lines:
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].strip().lower()
        elif section == "directories" and "=" in line:
            key, value = line.split("=", 1)
            if key.strip().lower() == "main":
                return value.strip()
    return ""


def default_main_dir(main_dir=None):
    """MainDir as tolvane resolves it: the argument, $TOLVANE_HOME, $XDG_DATA_HOME/tolvane or
    ~/.local/share/tolvane, then moved by "Main" of section "Directories" of its "Tolvane.ini"."""
    base = main_dir or os.environ.get("TOLVANE_HOME") or os.path.join(
        os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share"), "tolvane")
    base = os.path.abspath(base)
    moved = _read_ini_main(os.path.join(base, "Tolvane.ini"))
    if moved:
        base = moved if moved.startswith("/") else os.path.join(base, moved)
    return os.path.abspath(base)


class TolvaneControl:
    """One connection to the control socket; calls run one at a time, in order."""

    def __init__(self, main_dir=None, socket_path=None, timeout=120.0):
        self.socket_path = socket_path or os.path.join(default_main_dir(main_dir), "tolvane.sock")
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        try:
            self._sock.connect(self.socket_path)
        except OSError as e:
            self._sock.close()
            raise TolvaneError(-1, "cannot connect to %s: %s" % (self.socket_path, e)) from None
        self._file = self._sock.makefile("rwb")
        self._next_id = 1

    def call(self, method, *params):
        """Calls `method` with positional parameters and returns its result."""
        request_id = self._next_id
        self._next_id += 1
        request = {"jsonrpc": "2.0", "id": request_id, "method": method, "params": [_argument(p) for p in params]}
        try:
            self._file.write(json.dumps(request).encode("utf-8") + b"\n")
            self._file.flush()
            line = self._file.readline(MAX_ANSWER)
        except OSError as e:
            raise TolvaneError(-1, "connection to %s failed: %s" % (self.socket_path, e)) from None
        if not line.endswith(b"\n"):
            raise TolvaneError(-1, "no answer from " + self.socket_path)
        answer = json.loads(line.decode("utf-8"))
        if "error" in answer:
            error = answer["error"]
            raise TolvaneError(error.get("code"), error.get("message", ""))
        return answer.get("result")

    def close(self):
        try:
            self._file.close()
        finally:
            self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _make_method(name, params):
    required = [p for p in params if not p.startswith("*")]

    def method(self, *args):
        if not len(required) <= len(args) <= len(params):
            raise TypeError("%s takes %d parameter(s) (%s), got %d" % (name, len(params), ", ".join(params),
                                                                      len(args)))
        return self.call(name, *args)

    method.__name__ = name
    method.__doc__ = "%s(%s)" % (name, ", ".join(params))
    return method


for _name, _params in METHODS:
    setattr(TolvaneControl, _name, _make_method(_name, _params))


def connect(main_dir=None, socket_path=None, timeout=120.0):
    """A TolvaneControl for the installation in `main_dir` (default: as tolvane finds it)."""
    return TolvaneControl(main_dir, socket_path, timeout)
