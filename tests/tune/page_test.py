#!/usr/bin/python3
"""The live tuning page in a real browser (headless Chromium through
chromium-driver and python3-selenium): open the page, hold key 12's touch
button with the mouse, see LED 12's lamp light and key 12's chart move, let go,
change key 12's threshold by keyboard and see the firmware's LINMIDU (as
GET /api/state reads it) change, and find no console error.

Usage: page_test.py URL SCREENSHOT.png
Prints one line per check; exits 0 when all hold. Every wait is bounded.
"""
import json
import os
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

URL, SHOT = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAILED: ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_for(condition, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def api_state():
    with urllib.request.urlopen(URL + "api/state", timeout=5) as r:
        return json.load(r)


def key_state(state, key):
    return next(k for k in state["keys"] if k["key"] == key)


profile = tempfile.mkdtemp(prefix="tk-tune-chromium-")
options = webdriver.ChromeOptions()
for a in ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--window-size=1400,1800", "--user-data-dir=" + profile]:
    options.add_argument(a)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
options.binary_location = "/usr/bin/chromium"
options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
service = webdriver.ChromeService(executable_path="/usr/bin/chromedriver") if hasattr(webdriver, "ChromeService") \
    else webdriver.chrome.service.Service(executable_path="/usr/bin/chromedriver")
driver = webdriver.Chrome(options=options, service=service)
driver.set_page_load_timeout(20)
driver.set_script_timeout(20)
try:
    driver.get(URL)
    status = driver.find_element(By.ID, "tk-status")
    check(wait_for(lambda: int(status.get_attribute("data-updates") or 0) >= 3, 15), "the page follows the stream")
    check(wait_for(lambda: driver.find_elements(By.ID, "touch-12"), 10), "the page shows key 12")
    chart = driver.find_element(By.ID, "chart-12")
    # Past the library's warm-up (20 passes), which would take a finger into the baseline.
    check(wait_for(lambda: int(chart.get_attribute("data-rows") or 0) >= 25, 15), "key 12's chart has rows")
    lamp = driver.find_element(By.CSS_SELECTOR, "[data-label='LED 12']")
    check("on" not in lamp.get_attribute("class"), "LED 12 is dark before the touch")
    before = float(chart.get_attribute("data-last-working"))

    # Press and hold with the mouse, at the page's default strength (10 %).
    button = driver.find_element(By.ID, "touch-12")
    ActionChains(driver).move_to_element(button).click_and_hold().perform()
    lit = wait_for(lambda: "on" in lamp.get_attribute("class"), 15)
    check(lit, "LED 12's lamp lights while key 12 is held")
    moved = wait_for(lambda: float(chart.get_attribute("data-last-working")) > before + 40, 10)
    check(moved, "key 12's chart shows the working value rise (from %.0f to %s)" %
          (before, chart.get_attribute("data-last-working")))
    check("on" in driver.find_element(By.ID, "single-12").get_attribute("class"), "key 12's single flag is shown")
    driver.save_screenshot(SHOT)
    ActionChains(driver).release().perform()
    check(wait_for(lambda: "on" not in lamp.get_attribute("class"), 15), "LED 12's lamp goes dark after the release")

    # A new threshold by keyboard: type it, Enter commits it.
    old = key_state(api_state(), 12)["threshold"]
    new = 30 if old != 30 else 35
    field = driver.find_element(By.ID, "threshold-12")
    field.click()
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(str(new), Keys.ENTER)
    field.send_keys(Keys.TAB)
    written = wait_for(lambda: key_state(api_state(), 12)["threshold"] == new, 15)
    check(written, "the firmware's LINMIDU of key 12 becomes %d (was %d)" % (new, old))
    shown = driver.find_element(By.ID, "threshold-now-12")
    check(wait_for(lambda: shown.get_attribute("data-threshold") == str(new), 10), "the page shows the firmware's new threshold")
    notices = driver.find_element(By.ID, "notices")
    check(wait_for(lambda: "the board sets key 12's threshold (LINMIDU in TK_STRUCT) to %d" % new in notices.text, 10), "the page says the board wrote it")

    # The figures come from the report's analysis.
    figures = driver.find_element(By.ID, "figures-12")
    check(wait_for(lambda: figures.get_attribute("data-noise-std") is not None, 10), "key 12's noise figures are shown")

    logs = driver.get_log("browser")
    bad = [l for l in logs if l.get("level") in ("SEVERE", "ERROR")]
    check(not bad, "no console error: %s" % json.dumps(bad))
    check(not status.get_attribute("data-errors"), "no script error: %s" % status.get_attribute("data-errors"))
finally:
    driver.quit()
print("failures: %d" % len(failures))
sys.exit(1 if failures else 0)
