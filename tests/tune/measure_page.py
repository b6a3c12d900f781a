#!/usr/bin/python3
"""Figures of the live page, measured (not a test): with the page open in
headless Chromium on a running `tk-vboard tune`, the stream updates the page
takes and the chart frames it draws per second, the server's CPU use and the
pace reached, at the pace the server runs.

Usage: measure_page.py URL SERVER_PID [SECONDS]
"""
import json
import os
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver

URL, PID = sys.argv[1], int(sys.argv[2])
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 10


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def state():
    with urllib.request.urlopen(URL + "api/state", timeout=5) as r:
        return json.load(r)


options = webdriver.ChromeOptions()
for a in ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--window-size=1400,1800",
          "--user-data-dir=" + tempfile.mkdtemp(prefix="tk-tune-measure-")]:
    options.add_argument(a)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")
options.binary_location = "/usr/bin/chromium"
driver = webdriver.Chrome(options=options, service=webdriver.chrome.service.Service(executable_path="/usr/bin/chromedriver"))
try:
    driver.get(URL)
    status = driver.find_element("id", "tk-status")
    time.sleep(3)
    u0, r0 = int(status.get_attribute("data-updates") or 0), int(status.get_attribute("data-redraws") or 0)
    c0, t0, s0 = cpu_seconds(PID), time.monotonic(), state()
    time.sleep(SECONDS)
    u1, r1 = int(status.get_attribute("data-updates") or 0), int(status.get_attribute("data-redraws") or 0)
    c1, t1, s1 = cpu_seconds(PID), time.monotonic(), state()
    wall = t1 - t0
    print("keys on the page: %d" % len(s1["keys"]))
    print("stream updates taken by the page: %.1f per second" % ((u1 - u0) / wall))
    print("chart frames drawn with new rows: %.1f per second" % ((r1 - r0) / wall))
    print("server CPU: %.1f %% of one core" % (100 * (c1 - c0) / wall))
    print("pace reached: %.2fx real time (simulated %.0f ms in %.1f s)" %
          ((s1["time_ms"] - s0["time_ms"]) / 1000 / wall, s1["time_ms"] - s0["time_ms"], wall))
    print("evaluation passes per second: %.0f" % ((s1["passes"] - s0["passes"]) / wall))
finally:
    driver.quit()
