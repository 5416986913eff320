"""A real browser (headless Chromium through its WebDriver) on the daemon in
simulation mode: the status page with both virtual drives, a value changed
in the editor, and a running burn's progress with a screenshot of it. The
tests run in the order of their numbers; the burn goes on after the last."""
import os
import re
import shutil
import subprocess
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from pyrelle_harness import HELPERS, slurp, wait_until  # first: it puts the client on the path
from pyrelle_client import NativeClient
from web_support import password, site_daemon

OUTPUT = os.environ.get("PYRELLE_TEST_OUTPUT") or os.path.join(os.getcwd(), "test-output")


def browser(width, height, phone=False):
    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=%d,%d" % (width, height), "--hide-scrollbars"):
        options.add_argument(arg)
    if phone:
        # A headless window is at least 500 pixels wide; a phone's screen is narrower.
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height, "pixelRatio": 2}})
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def writer_rows(driver):
    rows = driver.find_elements(By.CSS_SELECTOR, "table#writers tr")
    return [[c.text for c in r.find_elements(By.TAG_NAME, "td")] for r in rows[1:]]


class BrowserTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        os.makedirs(OUTPUT, exist_ok=True)
        # Paced writing, so that a burn's progress can be watched.
        cls.scratch, cls.daemon = site_daemon(env={"PYRELLE_SIM_SPEED": "1"})
        cls.base = "http://127.0.0.1:%d" % cls.scratch.port
        cls.driver = browser(1200, 900)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.daemon.stop()
        cls.scratch.cleanup()

    def test_1_status_page_shows_both_drives(self):
        self.driver.get(self.base + "/status.html")
        rows = writer_rows(self.driver)
        self.assertEqual(len(rows), 2, rows)
        self.assertTrue(rows[0][1].startswith("PYRELLE"), rows)
        self.assertIn("CD-R", rows[0][2])
        self.assertIn("DVD+RW", rows[1][2])
        self.assertEqual([r[3] for r in rows], ["free", "free"])
        self.assertEqual(self.driver.title, "Pyrelle - Status")
        phone = browser(390, 844, phone=True)
        try:
            phone.get(self.base + "/status.html")
            # On a phone the page is as wide as the screen; wide tables scroll in their box.
            self.assertEqual(phone.execute_script("return window.innerWidth"), 390)
            width = phone.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(width, 390)
            phone.save_screenshot(os.path.join(OUTPUT, "status-page-phone.png"))
        finally:
            phone.quit()

    def test_3_running_burn_shows_its_progress(self):
        client = NativeClient("127.0.0.1", self.scratch.port, 60)
        client.send_raw(b"PYRL\r\n")
        self.assertTrue(client.greeting().ok)
        try:
            self.assertTrue(client.command("newSession browser").ok)
            self.assertTrue(client.upload("putFile big.bin %d 644 %d" % (40 << 20, int(time.time())), os.urandom(1 << 20) * 40).ok)
            client.send_line("burnSession")
            first = client.read_line()
            if first is not None and first.startswith("ERR unknown command"):
                self.skipTest("this server has no burn command yet")
            subprocess.run([os.path.join(HELPERS, "pyrelle-sim"), "insert", "0", "CD-R"],
                           env=self.scratch.env(), check=True, capture_output=True)

            def percent():
                self.driver.get(self.base + "/status.html")
                cells = writer_rows(self.driver)[0]
                m = re.search(r"(\d+)%", cells[4])
                return int(m.group(1)) if m and "writing" in cells[3] else None
            a = wait_until(percent, 60, 0.5)
            self.assertIsNotNone(a, "the drive never showed a writing percentage")
            b = wait_until(lambda: (lambda p: p if p is not None and p != a else None)(percent()), 60, 0.5)
            self.assertIsNotNone(b, "the percentage did not change between loads")
            # The README's picture: the status page while drive 1 writes.
            path = os.path.join(OUTPUT, "status-page.png")
            self.assertTrue(self.driver.save_screenshot(path))
            self.assertGreater(os.path.getsize(path), 10000)
        finally:
            client.close()

    def test_2_editor_changes_a_value(self):
        d = self.driver
        d.get(self.base + "/config/server.html")
        field = d.find_element(By.ID, "maxOpenSessions")
        self.assertEqual(field.get_attribute("value"), "3")
        field.clear()
        field.send_keys("5")
        d.find_element(By.ID, "password").send_keys(password(self.scratch))
        d.find_element(By.CSS_SELECTOR, "form.editor button[type=submit]").click()
        self.assertTrue(wait_until(lambda: "maxOpenSessions=5\n" in slurp(self.scratch.config), 10))
        self.assertNotIn("Invalid password", d.page_source)
        d.get(self.base + "/config.html")
        self.assertIn("maxOpenSessions = 5", d.find_element(By.TAG_NAME, "main").text)
        # The page in the frame of the others, its headings without the file's "# ".
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "header.top nav"))
        self.assertEqual(d.find_element(By.TAG_NAME, "h1").text, "Configuration of Pyrelle")
        self.assertIn("1. Features", [h.text for h in d.find_elements(By.TAG_NAME, "h2")])
        # The features carry words beside their keys, as the server page does.
        d.get(self.base + "/config/features.html")
        label = d.find_element(By.XPATH, "//label[input[@type='checkbox' and @name='verify']]")
        self.assertEqual(label.text, "verify — verifying written discs")

    def test_2b_every_editor_page_saved_unchanged_leaves_the_file(self):
        d = self.driver
        d.get(self.base + "/config/index.html")
        pages = [a.get_attribute("href") for a in d.find_elements(By.CSS_SELECTOR, "nav.menu a")]
        pages = [p for p in pages if "/config/" in p]
        self.assertGreaterEqual(len(pages), 6, pages)
        before = slurp(self.scratch.config)
        secret = password(self.scratch)
        saved = []
        for page in pages:
            with self.subTest(page):
                d.get(page)
                if not d.find_elements(By.CSS_SELECTOR, "form.editor"):
                    continue
                d.find_element(By.ID, "password").send_keys(secret)
                d.find_element(By.CSS_SELECTOR, "form.editor button[type=submit]").click()
                self.assertTrue(wait_until(lambda: d.find_elements(By.CSS_SELECTOR, "p.saved"), 10),
                                d.find_element(By.TAG_NAME, "body").text)
                self.assertIn("Saved.", d.find_element(By.CSS_SELECTOR, "p.saved").text)
                self.assertEqual(slurp(self.scratch.config), before)
                saved.append(page)
        self.assertEqual(len(saved), 5, saved)
        # The administrator password is unchanged by the empty fields of its page.
        self.assertEqual(password(self.scratch), secret)
        # Every medium a drive writes shows a speed on the drives page, not
        # the "-" a browser shows when no option is selected; the DVD writer
        # still writes DVDs.
        d.get(self.base + "/status.html")
        media = [r[2].split(", ") for r in writer_rows(d)]
        self.assertIn("DVD+R", media[1])
        d.get(self.base + "/config/drives.html")
        rows = d.find_elements(By.CSS_SELECTOR, "form.editor table tr")[1:]
        self.assertEqual(len(rows), len(media))
        for row, writes in zip(rows, media):
            speeds = {s.get_attribute("name").rsplit(".", 1)[1]: s.find_element(By.CSS_SELECTOR, "option:checked").text
                      for s in row.find_elements(By.TAG_NAME, "select")}
            for medium in writes:
                self.assertRegex(speeds[medium], r"^\d+x$", (medium, speeds))


if __name__ == "__main__":
    unittest.main()
