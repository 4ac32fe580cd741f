#!/usr/bin/env python3
"""The station's live page in a real browser (Debian's headless Chromium through Selenium).

    live_page_test.py BIN_DIR OUT_DIR

A station of three simulated meters serves its page with a token. The browser opens it once with
the token and then follows it: three ports, states and bars that move without a reload, a meter
whose line is cut shown "failed" with its cause within 2 s, totals that match the record at the
end. Beside the runs, bad requests (a long head, 200 connections at once, a head sent a byte a
second, a path out of the four, a wrong token, a write) get their answers and change nothing for
the meters. Last, a station killed outright: its page says it has lost it. The screenshots stay in
OUT_DIR.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

BIN, OUT = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
LIMIT = 120  # seconds: generous for a loaded machine; nothing waits this long unless it is broken
TOKEN = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6"
STATION = "line 3 <east>"
WEIRD_FILE = "logo\u202enib.bin"  # shows "logobin.in" if the control were left to act

failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + (": " + str(detail) if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(what)


def wait_for(what, condition, limit=LIMIT, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("gave up waiting for " + what)


class Station:
    """The station as a program, its event lines read as they come."""

    def __init__(self, argv, cwd, name):
        self.err = os.path.join(cwd, name + ".err")
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=open(self.err, "w"))
        self.lines = []  # (time seen, event line)
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), json.loads(raw)))

    def first(self, match):
        with self.lock:
            return next(((t, e) for t, e in self.lines if match(e)), None)

    def url(self):
        return wait_for("the page's address", lambda: (self.first(lambda e: e["event"] == "serve") or (0, {}))[1].get("url"))


def line_cut(station, port):
    """When the line of the port's failed meter was seen cut: its last hang-up before the result."""
    with station.lock:
        cut = None
        for t, e in station.lines:
            if e.get("port") != port:
                continue
            if e["event"] == "hangup":
                cut = t
            if e["event"] == "result" and e["result"] == "failed":
                return cut
    return None


def start_meter(work, name, more):
    link = "./" + name
    m = subprocess.Popen([os.path.join(BIN, "qr7430-meter-sim"), "--crystal", "27M", "--sections", "CF", "--between", "800",
                          "--timeout", "60", "--link", link, "--quiet", "--expect-image", "expected.bin"] + more,
                         cwd=work, stdout=subprocess.PIPE, stderr=open(os.path.join(work, name + ".err"), "w"))
    m.stdout.readline()  # the device: the link follows it
    return m, link


def status_line(s):
    """The status code of the answer on the socket (0: closed without one), and the answer's start."""
    answer = b""
    try:
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    except OSError:
        pass
    return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/") else 0, answer


def request(port, head, timeout=10):
    """Sends a raw request head; the answer's status code and start."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    # A server that refuses a long head may answer and close before it has all of it.
    try:
        s.sendall(head.encode())
    except OSError:
        pass
    try:
        return status_line(s)
    finally:
        s.close()


def get(port, path, cookie=TOKEN, extra=""):
    return request(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
                   ("Cookie: qr7430_token=" + cookie + "\r\n" if cookie else "") + extra + "\r\n")


def bad_requests(port, results):
    """Each bad request and its answer, while the meters run."""
    code, _ = get(port, "/status", extra="X-Fill: " + "x" * 9000 + "\r\n")
    results["a 9 KiB head: 431"] = code == 431
    code, _ = get(port, "/status", extra="X-Fill: " + "x" * 60000 + "\r\n")
    results["a 60 KiB head: 431 or closed"] = code in (431, 0)
    code, _ = get(port, "/status", extra="X-Fill: " + "x" * 2000 + "\r\n")
    results["a 2 KiB head: 200"] = code == 200
    for path in ("/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/index.html", "/status/", "/events/x", "//report"):
        code, _ = get(port, path)
        results["GET " + path + ": 404"] = code == 404
    code, _ = get(port, "/status", cookie=None)
    results["no token: 403"] = code == 403
    code, _ = get(port, "/status", cookie=TOKEN[:-1] + "0")
    results["a wrong token in the cookie: 403"] = code == 403
    code, _ = get(port, "/?token=" + TOKEN[:-1] + "0", cookie=None)
    results["a wrong token in the address: 403"] = code == 403
    code, answer = get(port, "/?token=" + TOKEN, cookie=None)
    results["the token in the address: 303 with an HttpOnly, SameSite=Strict cookie"] = (
        code == 303 and b"HttpOnly" in answer and b"SameSite=Strict" in answer)
    code, answer = get(port, "/report")
    results["GET /report: the record's report page"] = code == 200 and b"text/html" in answer
    code, answer = get(port, "/status")
    results["GET /status: the snapshot, as JSON"] = code == 200 and b"application/json" in answer
    code, _ = request(port, "POST /status HTTP/1.1\r\nHost: x\r\nCookie: qr7430_token=" + TOKEN +
                      "\r\nContent-Length: 2\r\n\r\n{}")
    results["POST /status: 405"] = code == 405

    # 200 at once, each following /events, so that a connection served stays open: once 64 are
    # open (the browser's page and the slow head among them), every other one is answered 503.
    socks = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(200)]
    for s in socks:
        s.sendall(("GET /events HTTP/1.1\r\nHost: x\r\nCookie: qr7430_token=" + TOKEN + "\r\n\r\n").encode())
    codes = [status_line(s)[0] for s in socks]
    served, refused = codes.count(200), codes.count(503)
    results["200 connections at once: at most 64 served, the rest 503 (%d, %d)" % (served, refused)] = (
        served + refused == 200 and 0 < served <= 64)
    for s in socks:
        s.close()
    results["once they have gone, a page is served again"] = wait_for(
        "a connection served again", lambda: get(port, "/status")[0] == 200, limit=30)


def slow_client(port, results):
    """A head a byte a second is closed once the head's time is up (10 s), with the page still served."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    start = time.monotonic()
    closed_after = None
    for byte in ("GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: " + "y" * 200).encode():
        try:
            s.send(bytes([byte]))
            s.settimeout(1.0)
            if s.recv(100) == b"":
                closed_after = time.monotonic() - start
                break
        except socket.timeout:
            continue
        except OSError:
            closed_after = time.monotonic() - start
            break
        if time.monotonic() - start > 40:
            break
    s.close()
    results["a head a byte a second: closed after its 10 s (%s s)" % closed_after] = (
        closed_after is not None and closed_after <= 30)
    results["meanwhile the page answers"] = get(port, "/status")[0] == 200


def browser(size):
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=" + os.path.join(OUT, "chromium"), "--window-size=%d,%d" % size):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "chromedriver"), options=options)


def ports_on_page(driver):
    return driver.execute_script("""
      return [...document.querySelectorAll('section.port')].map(c => ({
        name: c.querySelector('.name').textContent, state: c.dataset.state, kind: c.className,
        bar: c.querySelector('.fill').style.width, last: c.querySelector('.last').textContent,
        count: c.querySelector('.count').textContent}));""")


def fits(driver, width, height, name):
    driver.set_window_size(width, height)
    # The sizes come from wide to narrow: the page has its new width once it is no wider.
    wait_for("the page at %dx%d" % (width, height), lambda: driver.execute_script("return window.innerWidth") <= width)
    overflow = driver.execute_script("return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    check("at %dx%d nothing runs off the side" % (width, height), overflow <= 0, overflow)
    driver.save_screenshot(os.path.join(OUT, name))


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    work = os.path.join(OUT, "work")
    os.makedirs(work)
    subprocess.run([os.path.join(BIN, "qr7430-sample-firmware"), work], check=True, stdout=subprocess.DEVNULL)
    shutil.move(os.path.join(work, "logo.bin"), os.path.join(work, WEIRD_FILE))
    files = ["app.s", "font.bin", "bitmap.bin", WEIRD_FILE]
    subprocess.run([os.path.join(BIN, "qr7430-flash"), "image", "--lib", "Lib", "-o", "expected.bin"] + files, cwd=work,
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(work, "token"), "w") as f:
        f.write(TOKEN + "\n")

    # The station first, with no meter yet on its lines: the page is open before the first run.
    links = ["./meter1", "./meter2", "./meter3"]  # relative: the screenshots show short names
    station = Station([os.path.join(BIN, "qr7430-flash"), "station", "--crystal", "27M", "--lib", "Lib",
                       "--record", "record.jsonl", "--station", STATION, "--operator", "Ana", "--json",
                       "--serve", "127.0.0.1:0", "--serve-token", "token"] +
                      sum((["--port", link] for link in links), []) + files, work, "station")
    url = station.url()
    port = urllib.parse.urlsplit(url).port
    meters, results, attacks = [], {}, []

    driver = browser((1920, 1080))
    try:
        driver.get(url + "?token=" + TOKEN)
        check("the token's address leaves the token behind", driver.current_url == url, driver.current_url)
        cards = wait_for("three ports, each gone", lambda: [c["state"] for c in ports_on_page(driver)] == ["gone"] * 3 and
                         ports_on_page(driver))
        check("the page shows the three ports", [c["name"] for c in cards] == ["port " + l for l in links], cards)
        check("the station's name is text, not markup",
              driver.find_element(By.ID, "station").text == STATION and
              not driver.find_elements(By.CSS_SELECTOR, "#station *"))
        check("a file's direction control is shown by name",
              "logo<U+202E>nib.bin" in driver.find_element(By.ID, "firmware").text)
        # Every state and bar the page draws from now on, without a reload.
        driver.execute_script("""
          window.stillTheSamePage = true;
          window.drawn = [];
          new MutationObserver((changes) => changes.forEach((c) => window.drawn.push(
              c.attributeName === 'data-state' ? c.target.dataset.state : 'bar ' + c.target.style.width)))
            .observe(document.getElementById('ports'), {attributes: true, subtree: true,
                                                        attributeFilter: ['data-state', 'style']});""")

        meters = [start_meter(work, "meter1", ["--runs", "2"]), start_meter(work, "meter2", ["--runs", "2"]),
                  # Its second meter's line is cut halfway through section F.
                  start_meter(work, "meter3", ["--runs", "2", "--keep-going", "--fault-run", "2", "--hangup-in", "F"])]
        attacks = [threading.Thread(target=bad_requests, args=(port, results)),
                   threading.Thread(target=slow_client, args=(port, results))]
        for t in attacks:
            t.start()

        failed_in, stopped = None, False
        end = time.monotonic() + LIMIT
        while time.monotonic() < end and not station.first(lambda e: e["event"] == "end"):
            # Six meters, the failed one seen on the page, and every bad request answered: the station
            # is stopped as Ctrl-C does. Not before the page has drawn the failure: a stop right after
            # it turns the port to "stopped" within the page's 200 ms between snapshots.
            with station.lock:
                results_seen = sum(e["event"] == "result" for _, e in station.lines)
            if (results_seen == 6 and failed_in is not None and not stopped and
                    not any(t.is_alive() for t in attacks)):
                station.proc.send_signal(signal.SIGTERM)
                stopped = True
            cut = line_cut(station, meters[2][1])
            if cut and failed_in is None:
                third = ports_on_page(driver)[2]
                if third["state"] == "failed" and "line lost" in third["last"]:
                    failed_in = time.monotonic() - cut
                    print("the cut line showed as failed after %.2f s: %s" % (failed_in, third["last"]))
                    driver.save_screenshot(os.path.join(OUT, "live-1920x1080.png"))
                    # The page's own height only: the picture in README.md.
                    driver.find_element(By.TAG_NAME, "body").screenshot(os.path.join(OUT, "live-page.png"))
            time.sleep(0.05)
        drawn = driver.execute_script("return window.drawn")
        states = {d.split(" ")[0] for d in drawn if not d.startswith("bar ")}
        bars = {d for d in drawn if d.startswith("bar ")}
        check("the states moved without a reload (%s)" % sorted(states),
              {"loader", "section", "programming", "done", "failed"} <= states and
              driver.execute_script("return window.stillTheSamePage === true"))
        check("the bars moved (%d widths)" % len(bars), len(bars) >= 5, bars)
        check("the cut line showed \"failed\" with its cause within 2 s", failed_in is not None and failed_in <= 2,
              failed_in)

        wait_for("the station's end on the page",
                 lambda: driver.find_element(By.TAG_NAME, "body").get_attribute("data-link") == "ended")
        station.proc.wait(LIMIT)
        with open(os.path.join(work, "record.jsonl")) as f:
            record = [json.loads(line) for line in f]
        done = sum(r["result"] == "done" for r in record)
        failed = sum(r["result"] == "failed" for r in record)
        page_done, page_failed = (int(driver.find_element(By.ID, i).text) for i in ("done", "failed"))
        check("the record holds five done and one failed (line lost)",
              (done, failed) == (5, 1) and [r["cause"] for r in record if r["result"] == "failed"] == ["line_lost"],
              record)
        check("the page's totals are the record's", (page_done, page_failed) == (done, failed),
              (page_done, page_failed))
        for c, (_, link) in zip(ports_on_page(driver), meters):
            mine = [r for r in record if r["port"] == link]
            want = "done %d \u00b7 failed %d" % (sum(r["result"] == "done" for r in mine),
                                                 sum(r["result"] == "failed" for r in mine))
            check("port %s counts as its records" % link, c["count"] == want, (c["count"], want))
        csp = [e["message"] for e in driver.get_log("browser") if "Content Security Policy" in e["message"]]
        check("the Content-Security-Policy refused nothing of the page's own", not csp, csp)
        for t in attacks:
            t.join(LIMIT)
        for what, ok in sorted(results.items()):
            check(what, ok)
        check("every bad request was answered", len(results) == 20, sorted(results))
        for i, (m, _) in enumerate(meters[:2]):
            check("meter %d got everything as planned" % (i + 1), m.wait(LIMIT) == 0)
        check("the station's exit status says one meter failed", station.proc.returncode == 1, station.proc.returncode)
        with open(station.err) as f:
            err = f.read()
        check("the station's standard error has no sanitizer's report", "Sanitizer" not in err and
              "runtime error" not in err, err[-2000:])
        fits(driver, 1920, 1080, "end-1920x1080.png")
        fits(driver, 1280, 800, "end-1280x800.png")
        fits(driver, 412, 915, "end-phone.png")
    finally:
        driver.quit()
        for m, _ in meters:
            m.kill()

    refused = subprocess.run([os.path.join(BIN, "qr7430-flash"), "station", "--port", "./meter1", "--crystal", "27M",
                              "--serve", "0.0.0.0:0", "app.s"], cwd=work, capture_output=True, text=True)
    check("an address other machines reach is refused without --serve-token",
          refused.returncode == 2 and "--serve-token" in refused.stderr, refused.stderr)

    # A station that dies without a word: its page says it has lost it.
    lost = Station([os.path.join(BIN, "qr7430-flash"), "station", "--crystal", "27M", "--lib", "Lib", "--json",
                    "--serve", "127.0.0.1:0", "--port", os.path.join(work, "no-meter"), "app.s"], work, "lost-station")
    driver = browser((1280, 800))
    try:
        driver.get(lost.url())
        wait_for("the page", lambda: len(ports_on_page(driver)) == 1)
        lost.proc.send_signal(signal.SIGKILL)
        lost.proc.wait(LIMIT)
        banner = wait_for("the lost station's banner", lambda: driver.find_element(By.ID, "banner").text.startswith(
            "Lost the station") and driver.find_element(By.ID, "banner").text, limit=20)
        check("a station killed outright: the page says it has lost it", bool(banner))
        driver.save_screenshot(os.path.join(OUT, "lost-1280x800.png"))
    finally:
        driver.quit()

    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
