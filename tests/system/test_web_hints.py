"""Every help page that a configuration check names exists in the site, and
every link of the site points at a file that exists."""
import os
import re
import unittest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SRC = os.path.join(TOP, "src")
SITE = os.path.join(TOP, "http")


def sources():
    for dirpath, _, names in os.walk(SRC):
        for name in names:
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(dirpath, name), errors="replace") as f:
                    yield os.path.join(dirpath, name), f.read()


def hinted_pages():
    """The pages the checks point to: literal "/config/....html" texts, and
    "/config/error/<tool>.html" for every tool whose check makes that hint."""
    pages = set()
    tool_hint_made = False
    for path, text in sources():
        pages.update(re.findall(r'"(/config/[A-Za-z0-9_+./-]*\.html)"', text))
        if re.search(r'"/config/error/"\)->append\(tool\)', text):
            tool_hint_made = True
            # Tools checked through the calls that build the hint from the
            # tool's name.
            for call in ("checkInternalCopy", "checkForResMgrPatch", "checkAudioVersion"):
                pages.update("/config/error/%s.html" % t for t in re.findall(call + r'\("([^"]+)"', text))
            for tool, flags in re.findall(r'checkTool\("([^"]+)",\s*(\d+)\)', text):
                if int(flags) & 1:  # the tool's own copy is compared
                    pages.add("/config/error/%s.html" % tool)
    return pages, tool_hint_made


class HintPagesTest(unittest.TestCase):

    def test_every_hinted_page_exists(self):
        pages, tool_hint_made = hinted_pages()
        self.assertTrue(tool_hint_made, "the checks no longer build tool hints the way this test reads them")
        # The checks name at least the tool pages and the overview.
        self.assertIn("/config/tools.html", pages)
        self.assertIn("/config/error/cdrecord.html", pages)
        self.assertIn("/config/error/help.html", pages)  # the default target of "Solve"
        missing = sorted(p for p in pages if not os.path.isfile(os.path.join(SITE, p[1:])))
        self.assertEqual(missing, [], "hints name pages the site does not have")

    def test_links_of_the_site_resolve(self):
        broken = []
        for dirpath, _, names in os.walk(SITE):
            for name in names:
                path = os.path.join(dirpath, name)
                if name.endswith((".png", ".ico")):
                    continue
                with open(path, errors="replace") as f:
                    text = f.read()
                for link in re.findall(r'(?:href|src)="(/[^"?#]*)', text):
                    target = link[1:] or "index.html"
                    if target.endswith("/"):
                        target += "index.html"
                    if not os.path.exists(os.path.join(SITE, target)):
                        broken.append("%s -> %s" % (os.path.relpath(path, SITE), link))
        self.assertEqual(broken, [])


if __name__ == "__main__":
    unittest.main()
