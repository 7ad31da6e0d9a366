"""Every endpoint's answer, byte for byte against korvix-text for the same file:
the repository-made documents always, the shared corpus when it is present."""
import subprocess
import threading
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import MEDIA_TYPES, Server, corpus_documents, korvix_text, korvix_text_output

NATIVE_TYPES = {
    "text": "text/plain; charset=UTF-8",
    "json": "application/json",
    "md": "text/markdown; charset=UTF-8",
    "html": "text/html; charset=UTF-8",
}

FORMATS = {"hwp3.hwp": "hwp3", "hwp5.hwp": "hwp5", "hwpx.hwpx": "hwpx", "empty.hwpx": "hwpx"}


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    assert s.stop() == 0


def check_document(session, url, path, media_type):
    """Every view of one document against korvix-text; the failure message
    when the document cannot be read."""
    body = path.read_bytes()
    status, text, message = korvix_text(path)
    raw_status, raw, _ = korvix_text(path, "--raw")
    assert raw_status == status

    detected = session.put(url + "/detect/stream", data=body)
    assert detected.status_code == 200
    assert detected.headers["Content-Type"].startswith("text/plain")
    if status == 0 and media_type:
        assert detected.text == media_type, path
    media_type = media_type or detected.text

    r = session.put(url + "/tika", data=body)
    if status != 0:
        # The library's message, as text, on every Tika path and on /v1.
        assert (r.status_code, r.text) == (422, message), path
        assert r.headers["Content-Type"].startswith("text/plain")
        for endpoint in ("/tika/text", "/rmeta/text", "/meta"):
            failed = session.put(url + endpoint, data=body)
            assert (failed.status_code, failed.text) == (422, message), (path, endpoint)
        native = session.post(url + "/v1/extract", data=body)
        expected = 401 if message in ("Cannot work with protected file.", "Wrong password") else 422
        assert native.status_code == expected, path
        assert native.json() == {"error": message}
        return message
    assert r.status_code == 200, (path, r.text)
    assert r.headers["Content-Type"] == "text/plain; charset=UTF-8"
    assert r.content == text, path

    native = session.post(url + "/v1/extract?to=text", data=body)
    assert native.status_code == 200
    assert native.content == raw, path
    assert session.post(url + "/v1/extract", data=body).content == raw
    # The other outputs, as korvix-text --to X --raw writes them.
    for to in ("json", "md", "html"):
        expected = korvix_text_output(path, to)
        if expected is None:
            continue
        answer = session.post(url + "/v1/extract", params={"to": to}, data=body)
        assert (answer.status_code, answer.headers["Content-Type"]) == (200, NATIVE_TYPES[to]), (path, to)
        assert answer.content == expected[1], (path, to)

    expected_text = text.decode("utf-8")
    for endpoint in ("/tika/text", "/rmeta/text"):
        answer = session.put(url + endpoint, data=body, headers={"Accept": "application/json"})
        assert answer.status_code == 200
        assert answer.headers["Content-Type"] == "application/json"
        record = answer.json()
        if endpoint.startswith("/rmeta"):
            assert isinstance(record, list) and len(record) == 1
            record = record[0]
        assert record["X-TIKA:content"] == expected_text, (path, endpoint)
        assert record["Content-Type"] == media_type
        assert record["X-TIKA:Parsed-By"] == ["korvix"]
        assert None not in record.values()

    as_json = session.put(url + "/tika", data=body, headers={"Accept": "application/json"}).json()
    assert as_json["X-TIKA:content"] == expected_text
    # The XHTML is well-formed XML, its paragraphs in the body.
    xhtml = session.put(url + "/tika/xml", data=body).json()["X-TIKA:content"]
    root = ET.fromstring(xhtml.encode("utf-8"))
    assert root.tag == "{http://www.w3.org/1999/xhtml}html", path

    meta = session.put(url + "/meta", data=body).json()
    assert meta["Content-Type"] == media_type and "X-TIKA:content" not in meta
    ignored = session.put(url + "/rmeta/ignore", data=body).json()
    assert ignored == [meta]
    assert session.post(url + "/v1/extract?to=meta", data=body).json() == meta
    return None


def test_repository_documents(server, docs):
    with requests.Session() as session:
        for name, fmt in FORMATS.items():
            assert check_document(session, server.url, docs[name], MEDIA_TYPES[fmt]) is None
        # An empty document has an empty text.
        assert session.put(server.url + "/tika", data=docs["empty.hwpx"].read_bytes()).content == b""


def test_corpus_documents(server):
    documents = corpus_documents()
    if not documents:
        pytest.skip("shared corpus not present (KORVIX_CORPUS_DIR)")
    local = threading.local()

    def check(path):
        if not hasattr(local, "session"):
            local.session = requests.Session()
        folder = path.parent.name
        return check_document(local.session, server.url, path, MEDIA_TYPES.get(folder, ""))

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(check, documents))
    # The corpus holds documents of every kind: some read, some refused.
    assert results.count(None) > len(results) // 3
    assert server.proc.poll() is None


HWP5_METADATA = {
    "Content-Type": "application/x-hwp-v5",
    "dc:title": "시험 문서",
    "dc:creator": "작성자",
    "dc:subject": 'subject "quoted"',
    "meta:keyword": "one, two",
    "dc:description": "a comment",
    "dcterms:created": "2010-07-02T03:36:13Z",
    "dcterms:modified": "2024-02-29T23:59:59Z",
    "meta:last-author": "editor",
    "X-TIKA:Parsed-By": ["korvix"],
}


def test_metadata_keys(server, docs):
    body = docs["hwp5.hwp"].read_bytes()
    meta = requests.put(server.url + "/meta", data=body).json()
    assert meta == HWP5_METADATA
    assert list(meta) == list(HWP5_METADATA)
    record = requests.put(server.url + "/tika/text", data=body).json()
    assert {k: v for k, v in record.items() if k != "X-TIKA:content"} == HWP5_METADATA
    csv = requests.put(server.url + "/meta", data=body, headers={"Accept": "text/csv"}).text
    assert '"dc:subject","subject ""quoted"""' in csv.splitlines()
    xhtml = requests.put(server.url + "/tika/xml", data=body).json()["X-TIKA:content"]
    head = ET.fromstring(xhtml.encode("utf-8")).find("{http://www.w3.org/1999/xhtml}head")
    names = {m.get("name"): m.get("content") for m in head.iter("{http://www.w3.org/1999/xhtml}meta")}
    assert names["dc:title"] == "시험 문서" and names["dcterms:created"] == "2010-07-02T03:36:13Z"
    assert head.find("{http://www.w3.org/1999/xhtml}title").text == "시험 문서"


def test_html_and_xhtml(server, docs):
    body = docs["hwp5.hwp"].read_bytes()
    html = requests.put(server.url + "/tika", data=body, headers={"Accept": "text/html"})
    assert html.status_code == 200
    assert html.headers["Content-Type"] == "text/html; charset=UTF-8"
    assert "<p>한글 문서 *one*</p>" in html.text
    assert "&lt;2&gt;" in html.text and "<2>" not in html.text
    # The HTML output of /v1 (and of korvix-text --to html).
    assert html.content == requests.post(server.url + "/v1/extract?to=html", data=body).content
    for endpoint, marker in (("/tika/html", "<!DOCTYPE html>"), ("/tika/xml", "<?xml")):
        record = requests.put(server.url + endpoint, data=body).json()
        assert record["X-TIKA:content"].startswith(marker), endpoint
        assert record["Content-Type"] == "application/x-hwp-v5"
    rmeta = requests.put(server.url + "/rmeta", data=body).json()
    assert rmeta[0]["X-TIKA:content"].startswith("<?xml")
    assert requests.put(server.url + "/rmeta/html", data=body).json()[0]["X-TIKA:content"].startswith("<!DOCTYPE")


def test_accept_negotiation_and_csv(server, docs):
    body = docs["hwp3.hwp"].read_bytes()
    _, text, _ = korvix_text(docs["hwp3.hwp"])
    cases = [
        ("text/plain", "text/plain; charset=UTF-8"),
        ("*/*", "text/plain; charset=UTF-8"),
        ("text/html;q=0.5, application/json", "application/json"),
        ("application/xml;q=1, text/*;q=0.2", "text/plain; charset=UTF-8"),
    ]
    for accept, content_type in cases:
        r = requests.put(server.url + "/tika", data=body, headers={"Accept": accept})
        assert (r.status_code, r.headers["Content-Type"]) == (200, content_type), accept
    assert requests.put(server.url + "/tika", data=body, headers={"Accept": "text/plain"}).content == text
    refused = requests.put(server.url + "/tika", data=body, headers={"Accept": "image/png"})
    assert refused.status_code == 406
    csv = requests.put(server.url + "/meta", data=body, headers={"Accept": "text/csv"})
    assert csv.headers["Content-Type"] == "text/csv; charset=UTF-8"
    assert csv.text.splitlines() == ['"Content-Type","application/x-hwp"', '"X-TIKA:Parsed-By","korvix"']


def test_native_outputs(server, docs):
    body = docs["hwpx.hwpx"].read_bytes()
    _, raw, _ = korvix_text(docs["hwpx.hwpx"], "--raw")
    for to, content_type in {**NATIVE_TYPES, "meta": "application/json"}.items():
        r = requests.post(server.url + "/v1/extract", params={"to": to}, data=body)
        assert (r.status_code, r.headers["Content-Type"]) == (200, content_type), to
    _, expected = korvix_text_output(docs["hwpx.hwpx"], "json")
    assert requests.post(server.url + "/v1/extract?to=json", data=body).content == expected
    unknown = requests.post(server.url + "/v1/extract?to=pdf", data=body)
    assert unknown.status_code == 400 and "pdf" in unknown.json()["error"]
    # A multipart form with a file part gives what the bare body gives.
    form = requests.post(server.url + "/v1/extract", files={"file": ("doc.hwpx", body)}, data={"note": "x"})
    assert (form.status_code, form.content) == (200, raw)
    no_file = requests.post(server.url + "/v1/extract", files={"other": ("doc.hwpx", body)})
    assert no_file.status_code == 400


def test_curl(server, docs):
    path = docs["hwp5.hwp"]
    _, text, _ = korvix_text(path)
    _, raw, _ = korvix_text(path, "--raw")
    put = subprocess.run(["curl", "-sS", "-f", "-T", str(path), server.url + "/tika"], capture_output=True)
    assert put.returncode == 0 and put.stdout == text
    # From standard input: a chunked body.
    with open(path, "rb") as stdin:
        chunked = subprocess.run(["curl", "-sS", "-f", "-T", "-", server.url + "/tika"], stdin=stdin,
                                 capture_output=True)
    assert chunked.stdout == text
    form = subprocess.run(["curl", "-sS", "-f", "-F", "file=@%s" % path, server.url + "/v1/extract?to=text"],
                          capture_output=True)
    assert form.stdout == raw
    binary = subprocess.run(["curl", "-sS", "-f", "--data-binary", "@%s" % path, server.url + "/v1/extract"],
                            capture_output=True)
    assert binary.stdout == raw


def test_service_endpoints(server, docs):
    assert requests.get(server.url + "/healthz").text == "ok\n"
    assert requests.get(server.url + "/readyz").status_code == 200
    version = requests.get(server.url + "/version")
    assert version.text.startswith("Korvix ")
    assert requests.head(server.url + "/version").status_code == 200
    assert "Please PUT" in requests.get(server.url + "/tika").text
    assert "/v1/extract" in requests.get(server.url + "/").text
    requests.put(server.url + "/tika", data=docs["hwp3.hwp"].read_bytes())
    requests.put(server.url + "/tika", data=docs["not-a-document.bin"].read_bytes())
    metrics = requests.get(server.url + "/metrics")
    assert metrics.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    text = metrics.text
    for name in ("korvix_requests_total{endpoint=\"/tika\",status=\"200\"}", "korvix_request_bytes_total",
                 "korvix_documents_total{format=\"hwp3\"}", "korvix_errors_total{message=\"Bad File\"}",
                 "korvix_request_duration_seconds_bucket{le=\"+Inf\"}", "korvix_requests_in_flight 0",
                 "korvix_queue_depth 0", "korvix_connections"):
        assert name in text, name
    # One log line per request, with method, path, status and format.
    assert 'method=PUT path="/tika" status=200' in server.log()
    assert "format=hwp3" in server.log()
