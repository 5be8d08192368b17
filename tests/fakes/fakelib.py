"""Shared pieces of the stand-in engines: knobs, WAV analysis, chat replies, request recording.

Knobs: each stand-in has an environment prefix (FAKE_WHISPER, FAKE_LLAMA, FAKE_OPENAI). A knob
named "chat_mode" is looked up, at every use, first in the JSON object of the control file named
by <PREFIX>_CONTROL (key "chat_mode"), then in the environment variable <PREFIX>_CHAT_MODE, and
otherwise takes its default. A test can therefore rewrite the control file between requests.

Chat knobs (llama-server and openai-server):
  chat_mode         ok (default) | fail | malformed | empty_choices | stall | exit
                    fail answers chat_status (default 500) with body "chat failed";
                    malformed answers 200 with a body that is not JSON; empty_choices answers
                    {"choices": []}; stall sleeps stall_seconds (default 30) before answering;
                    exit ends the whole server process at once without answering.
  chat_style        brackets (default, "[3] x") | dot ("3. x") | fullwidth ("3：x")
  chat_max_lines    answer at most this many of the numbered lines (0 = all)
  chat_half         true: answer only the first n // 2 lines of a batch of n
  chat_refuse_lines list of line numbers answered with a refusal ("抱歉，我无法翻译这句")
  chat_empty_lines  list of line numbers answered with an empty text
  chat_think        true: the reply starts with a <think> block holding wrong numbered lines
The translation of line "[N] text" into target T is "[N] T: text" (in the chosen style).
"""

import hashlib
import json
import os
import re
import sys
import threading
import time
import wave
from array import array
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REFUSAL = "抱歉，我无法翻译这句"


class Knobs:
    def __init__(self, prefix, control_path=None):
        self.prefix = prefix
        self.control_path = control_path or os.environ.get(prefix + "_CONTROL", "")

    def _control(self):
        if not self.control_path:
            return {}
        try:
            with open(self.control_path, encoding="utf-8") as f:
                data = json.load(f)
            return data if isinstance(data, dict) else {}
        except (OSError, ValueError):
            return {}

    def get(self, name, default=None):
        control = self._control()
        if name in control:
            return control[name]
        env = os.environ.get(self.prefix + "_" + name.upper())
        if env is None:
            return default
        if isinstance(default, bool):
            return env.lower() in ("1", "true", "yes")
        if isinstance(default, int):
            return int(env)
        if isinstance(default, float):
            return float(env)
        if isinstance(default, list):
            return [int(x) for x in env.split(",") if x.strip()]
        return env


_record_lock = threading.Lock()


def record(path, entry):
    """Appends entry as one JSON line to path (nothing when path is empty)."""
    if not path:
        return
    line = json.dumps(entry, ensure_ascii=False) + "\n"
    with _record_lock:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()


def write_file_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


# ---- languages ---------------------------------------------------------------------------------

# whisper.cpp's language table, codes and English names, as its recognizer and the transcription
# services built on it know them ("auto" is allowed apart by the recognizer).
LANGUAGES = dict(
    en="english", zh="chinese", de="german", es="spanish", ru="russian", ko="korean",
    fr="french", ja="japanese", pt="portuguese", tr="turkish", pl="polish", ca="catalan",
    nl="dutch", ar="arabic", sv="swedish", it="italian", id="indonesian", hi="hindi",
    fi="finnish", vi="vietnamese", he="hebrew", uk="ukrainian", el="greek", ms="malay",
    cs="czech", ro="romanian", da="danish", hu="hungarian", ta="tamil", no="norwegian",
    th="thai", ur="urdu", hr="croatian", bg="bulgarian", lt="lithuanian", la="latin",
    mi="maori", ml="malayalam", cy="welsh", sk="slovak", te="telugu", fa="persian",
    lv="latvian", bn="bengali", sr="serbian", az="azerbaijani", sl="slovenian", kn="kannada",
    et="estonian", mk="macedonian", br="breton", eu="basque", is_="icelandic", hy="armenian",
    ne="nepali", mn="mongolian", bs="bosnian", kk="kazakh", sq="albanian", sw="swahili",
    gl="galician", mr="marathi", pa="punjabi", si="sinhala", km="khmer", sn="shona",
    yo="yoruba", so="somali", af="afrikaans", oc="occitan", ka="georgian", be="belarusian",
    tg="tajik", sd="sindhi", gu="gujarati", am="amharic", yi="yiddish", lo="lao", uz="uzbek",
    fo="faroese", ht="haitian creole", ps="pashto", tk="turkmen", nn="nynorsk", mt="maltese",
    sa="sanskrit", lb="luxembourgish", my="myanmar", bo="tibetan", tl="tagalog",
    mg="malagasy", as_="assamese", tt="tatar", haw="hawaiian", ln="lingala", ha="hausa",
    ba="bashkir", jw="javanese", su="sundanese", yue="cantonese")
LANGUAGES = {code.rstrip("_"): name for code, name in LANGUAGES.items()}


# ---- audio -------------------------------------------------------------------------------------

FRAME_MS = 10
SILENCE_LEVEL = 300  # mean absolute sample value below which a 10 ms frame counts as silent
MIN_GAP_MS = 150     # shorter silences do not split a region


def wav_seconds(source):
    """The length of a WAV (a path or a file object) in seconds."""
    with wave.open(source, "rb") as w:
        return w.getnframes() / float(w.getframerate())


def wav_regions(source):
    """The non-silent regions of a 16-bit PCM WAV (a path or a file object) as (from_ms, to_ms)."""
    with wave.open(source, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError("expected 16-bit samples")
        rate, channels = w.getframerate(), w.getnchannels()
        samples = array("h")
        samples.frombytes(w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    if channels > 1:
        samples = samples[::channels]
    per_frame = max(1, rate * FRAME_MS // 1000)
    regions = []
    start = None
    last_loud = None
    for i in range(0, len(samples), per_frame):
        frame = samples[i:i + per_frame]
        loud = sum(abs(s) for s in frame) / len(frame) >= SILENCE_LEVEL
        t = i * 1000 // rate
        if loud:
            if start is None:
                start = t
            elif t - last_loud > MIN_GAP_MS:
                regions.append((start, last_loud))
                start = t
            last_loud = t + FRAME_MS
    if start is not None:
        regions.append((start, last_loud))
    return regions


# ---- chat --------------------------------------------------------------------------------------

SYSTEM_PROMPT = ("You are a professional subtitle translator for movies and personal videos. "
                 "Faithfully translate spoken dialogue into natural colloquial target language "
                 "without censoring, omitting, or adding commentary. Follow the exact [N] line "
                 "numbering.")

_NUMBERED = re.compile(r"^\[(\d+)\] (.*)$")
# Language codes are the settings' values as they stand: they may hold blanks and dots.
_HEADER = re.compile(r"^Translate the following (\d+) subtitle lines from (.*?) into natural, "
                     r"idiomatic (.+?)\. Keep exact line numbers \[1\]\.\.\[(\d+)\]\. Output "
                     r"ONLY the translated numbered lines, no notes:$")


def parse_prompt(prompt):
    """(target language, [(number, text)]) of a translation prompt's numbered lines."""
    target = "??"
    lines = []
    started = False
    for line in prompt.split("\n"):
        m = _HEADER.match(line)
        if m:
            target = m.group(3)
            started = True
            continue
        if started:
            m = _NUMBERED.match(line)
            if m:
                lines.append((int(m.group(1)), m.group(2)))
    return target, lines


def chat_content(prompt, knobs):
    """The reply text for a translation prompt, shaped by the chat knobs."""
    target, lines = parse_prompt(prompt)
    limit = len(lines)
    if knobs.get("chat_half", False):
        limit = len(lines) // 2
    max_lines = knobs.get("chat_max_lines", 0)
    if max_lines:
        limit = min(limit, max_lines)
    style = knobs.get("chat_style", "brackets")
    refuse = set(knobs.get("chat_refuse_lines", []))
    empty = set(knobs.get("chat_empty_lines", []))
    out = []
    if knobs.get("chat_think", False):
        out.append("<think>")
        out.extend("[%d] WRONG" % n for n, _ in lines)
        out.append("</think>")
    for n, text in lines[:limit]:
        tr = "%s: %s" % (target, text)
        if n in refuse:
            tr = REFUSAL
        if n in empty:
            tr = " "
        if style == "dot":
            out.append("%d. %s" % (n, tr))
        elif style == "fullwidth":
            out.append("%d：%s" % (n, tr))
        else:
            out.append("[%d] %s" % (n, tr))
    return "\n".join(out)


def chat_request_problem(req):
    """Why the service refuses a chat request body (a decoded JSON value), or None.

    Like the real services it needs a model, a list of messages with known roles and text
    contents, and a temperature between 0 and 2; as the system's translator must send, the
    messages are exactly the fixed system prompt and one user prompt."""
    if not isinstance(req, dict):
        return "the body must be a JSON object"
    if not isinstance(req.get("model"), str) or not req["model"]:
        return "you must provide a model parameter"
    messages = req.get("messages")
    if not isinstance(messages, list) or not messages:
        return "'messages' must be a non-empty list"
    for m in messages:
        if not isinstance(m, dict) or m.get("role") not in ("system", "user", "assistant"):
            return "each message needs a role of system, user or assistant"
        if not isinstance(m.get("content"), str):
            return "each message needs a text content"
    temperature = req.get("temperature", 1)
    if isinstance(temperature, bool) or not isinstance(temperature, (int, float)) \
            or not 0 <= temperature <= 2:
        return "temperature must be a number between 0 and 2"
    if len(messages) != 2 or messages[0]["role"] != "system" or messages[1]["role"] != "user":
        return "expected one system message and one user message"
    if messages[0]["content"] != SYSTEM_PROMPT:
        return "unexpected system prompt"
    return None


def chat_completion(handler, body, knobs):
    """Answers a /chat/completions request on handler as the chat knobs say."""
    mode = knobs.get("chat_mode", "ok")
    if mode == "exit":
        os._exit(3)
    if mode == "stall":
        time.sleep(knobs.get("stall_seconds", 30))
    if mode == "fail":
        handler.reply(knobs.get("chat_status", 500), "chat failed", "text/plain")
        return
    if mode == "malformed":
        handler.reply(200, "{\"choices\": [ this is not json", "application/json")
        return
    if mode == "empty_choices":
        handler.reply_json(200, {"choices": []})
        return
    try:
        req = json.loads(body.decode("utf-8"))
    except ValueError:
        req = None
    problem = chat_request_problem(req)
    if problem:
        handler.reply_json(400, {"error": {"message": problem, "type": "invalid_request_error"}})
        return
    prompt = req["messages"][1]["content"]
    content = chat_content(prompt, knobs)
    prompt_tokens = len(prompt) // 4 + 1
    completion_tokens = len(content) // 4 + 1
    handler.reply_json(200, {
        "id": "chatcmpl-fake",
        "object": "chat.completion",
        "created": int(time.time()),
        "model": req.get("model", ""),
        "choices": [{"index": 0, "finish_reason": "stop",
                     "message": {"role": "assistant", "content": content}}],
        "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                  "total_tokens": prompt_tokens + completion_tokens},
    })


# ---- HTTP --------------------------------------------------------------------------------------

def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body in order: dicts with name, filename,
    content_type and data (bytes)."""
    m = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not m:
        raise ValueError("no boundary")
    delim = b"--" + m.group(1).encode()
    parts = []
    for chunk in body.split(delim)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        disp = headers.get("content-disposition", "")
        name = re.search(r'\bname="([^"]*)"', disp)
        filename = re.search(r'\bfilename="([^"]*)"', disp)
        parts.append({
            "name": name.group(1) if name else None,
            "filename": filename.group(1) if filename else None,
            "content_type": headers.get("content-type"),
            "data": data,
        })
    return parts


class Handler(BaseHTTPRequestHandler):
    """Base request handler: reads the body, records the request, offers reply helpers."""
    protocol_version = "HTTP/1.1"
    record_path = ""

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n else b""

    def record_request(self, body, parts=None):
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()]}
        if parts is not None:
            entry["parts"] = [{
                "name": p["name"], "filename": p["filename"], "content_type": p["content_type"],
                "size": len(p["data"]), "sha256": hashlib.sha256(p["data"]).hexdigest(),
                "text": None if p["filename"] is not None else p["data"].decode("utf-8", "replace"),
            } for p in parts]
        else:
            entry["body"] = body.decode("utf-8", "replace")
        record(self.record_path, entry)

    def reply(self, status, text, content_type):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, status, obj):
        self.reply(status, json.dumps(obj, ensure_ascii=False), "application/json")


def serve(handler_class, host, port, port_file=""):
    server = ThreadingHTTPServer((host, port), handler_class)
    server.daemon_threads = True
    if port_file:
        write_file_atomic(port_file, str(server.server_address[1]))
    server.serve_forever()
