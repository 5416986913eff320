#!/usr/bin/env python3
"""Black-box tests of the simulation kit and the helper programs.

The dummies are run with the argument lists the server builds and their
output is read the way the server reads it: lines end at line feed,
carriage return or backspace.  Every test works in a fresh state directory
(PYRELLE_SIM_DIR).  Real genisoimage makes the images and real isoinfo
reads the virtual discs back.
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

BIN = os.environ.get("PYRELLE_HELPERS_BIN", "")
GENISOIMAGE = os.environ.get("PYRELLE_GENISOIMAGE") or shutil.which("genisoimage") or "genisoimage"
ISOINFO = os.environ.get("PYRELLE_ISOINFO") or shutil.which("isoinfo") or "isoinfo"

PREPARER = "Key: abc, Pyrelle Pro 2.6.3"


def server_lines(text):
    """Readings of the output as the server's line reader makes them: LF or CR
    end a line; a run of backspaces returns the line so far and erases that
    many characters, so that the redrawn text is read again in full."""
    out, line, i = [], "", 0
    while i < len(text):
        c = text[i]
        if c in "\r\n":
            out.append(line)
            line = ""
            if c == "\r" and text[i + 1:i + 2] == "\n":
                i += 1
        elif c == "\b":
            out.append(line)
            while i < len(text) and text[i] == "\b":
                line = line[:-1]
                i += 1
            continue
        else:
            line += c
        i += 1
    if line:
        out.append(line)
    return [l for l in out if l != ""]



def cd_wav(path, frames):
    """A WAV file of CD audio: frames of the same four bytes."""
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"\x01\x02\x03\x04" * frames)
    return path


class SimCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pyrelle-simtest-")
        self.env = dict(os.environ)
        self.env["PYRELLE_SIM_DIR"] = os.path.join(self.tmp, "state")
        self.env.pop("PYRELLE_SIM_SPEED", None)
        self.env["GENISOIMAGE"] = GENISOIMAGE
        self.env["PYRELLE_SIM_MKISOFS"] = GENISOIMAGE

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_prog(self, prog, *args, stdin=None, cwd=None, env=None):
        exe = prog if os.path.isabs(prog) else os.path.join(BIN, prog)
        p = subprocess.run([exe] + list(args), stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           cwd=cwd, env=env or self.env, timeout=300)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def sim(self, *args):
        rc, out = self.run_prog("pyrelle-sim", *args)
        self.assertEqual(rc, 0, out)
        return out

    def make_tree(self, name, files):
        root = os.path.join(self.tmp, name)
        for rel, data in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        return root

    def mkisofs_args(self, extra=()):
        # What the image builder hands mkisofs for a data session.
        return list(extra) + ["-follow-links", "-full-iso9660-filenames", "-rational-rock", "-verbose", "-gui",
                              "-volid", "2026-12-20 10:00", "-p", PREPARER,
                              "-P", "20261220 10:00:00, User: tester, Org: test", "."]

    def print_size(self, src, extra=(), mkisofs=None):
        p = subprocess.run([mkisofs or GENISOIMAGE, "-print-size"] + self.mkisofs_args(extra), cwd=src,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True, env=self.env)
        return int(p.stdout.decode().split()[-1])

    def burn_on_the_fly(self, src, dev="0,0,0", multi=True, extra_mkisofs=(), mkisofs=None, extra=()):
        """The on-the-fly data write: mkisofs piped into cdrecord with the server's arguments."""
        blocks = self.print_size(src, extra_mkisofs, mkisofs)
        args = ["dev=" + dev] + list(extra) + ["gracetime=2"]
        if multi:
            args.append("-multi")
        args += ["speed=4", "-v", "tsize=%ds" % blocks, "-waiti"]
        if 512 - blocks > 0:
            args.append("padsize=%ds" % (512 - blocks))
        args += ["-data", "-"]
        mk = subprocess.Popen([mkisofs or GENISOIMAGE] + self.mkisofs_args(extra_mkisofs), cwd=src, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        rc, out = self.run_prog("cdrecord-dummy", *args, stdin=mk.stdout)
        mk.stdout.close()
        mk.wait()
        return rc, out, blocks

    def image(self, drive):
        return self.sim("image", str(drive)).strip()

    def isoinfo_files(self, drive, session_start=None):
        args = [ISOINFO, "-R", "-f", "-i", self.image(drive)]
        if session_start is not None:
            args += ["-T", str(session_start)]
        return subprocess.run(args, stdout=subprocess.PIPE, check=True).stdout.decode().split()

    def msinfo(self, dev="0,0,0"):
        rc, out = self.run_prog("cdrecord-dummy", "dev=" + dev, "-msinfo")
        self.assertEqual(rc, 0, out)
        m = re.match(r"(\d+),(\d+)", out)
        return int(m.group(1)), int(m.group(2))


class TestIdentity(SimCase):
    def test_version_help_and_no_resmgr(self):
        rc, out = self.run_prog("cdrecord-dummy", "-version")
        self.assertEqual(rc, 0)
        self.assertGreaterEqual(len(out.splitlines()[0].split()), 2)
        rc, out = self.run_prog("cdrecord-dummy", "-help")
        self.assertIn("gracetime=#", out)
        rc, out = self.run_prog("growisofs-dummy", "-version")
        first = out.splitlines()[0]
        self.assertIn("growisofs by", first)
        self.assertRegex(first.split("version ", 1)[1], r"^7\.1")
        # The server refuses a cdrecord whose program file contains this text.
        with open(os.path.realpath(os.path.join(BIN, "cdrecord-dummy")), "rb") as f:
            self.assertNotIn(b"resmgr", f.read())

    def test_every_program_exists_under_its_name(self):
        for name in ["Pyrecheck", "Pyrecheck-dummy", "Pyrelift", "setScheduler", "cdrecord-dummy", "cdrdao-dummy",
                     "growisofs-dummy", "dvd+rw-format-dummy", "pyrelle-sim"]:
            self.assertTrue(os.access(os.path.join(BIN, name), os.X_OK), name)


class TestDiscovery(SimCase):
    def parse_scan(self, out):
        """The scan-line reading of device discovery."""
        found = []
        for line in out.splitlines():
            if "CD-ROM" not in line and "WORM" not in line:
                continue
            m = re.match(r"\s*(\d+),(\d+),(\d+)", line)
            if not m or "'" not in line:
                continue
            rest = line[line.index("'") + 1:]
            name, quotes = "", 0
            for c in rest:
                if c == "'":
                    quotes += 1
                    if quotes == 3:
                        break
                    continue
                name += c
            found.append(("%s,%s,%s" % m.groups(), name))
        return found

    def test_scanbus_finds_a_cd_and_a_dvd_writer(self):
        for args in (["-scanbus"], ["dev=ATAPI", "-scanbus"]):
            rc, out = self.run_prog("cdrecord-dummy", *args)
            self.assertEqual(rc, 0, out)
            drives = self.parse_scan(out)
            self.assertEqual([d[0] for d in drives], ["0,0,0", "0,1,0"], out)
            cd, dvd = drives[0][1], drives[1][1]
            # Named like many real writers: nothing in the names tells what
            # they write, so a server has to ask the drives (-prcap).
            for name in (cd, dvd):
                self.assertNotIn("CD-ROM", name)
                self.assertFalse(any(w in name for w in ["CD-R", "CDR", "CR", "CW", "RW"]), name)
            self.assertNotIn("DVD-RW", dvd)
            self.assertNotIn("DVD+", dvd)

    def test_drives_of_any_vendor_model_and_capability(self):
        self.sim("create",
                 "dvd", "--vendor", "HL-DT-ST", "--product", "DVDRAM GSA-4163B", "--revision", "A101",
                 "--speeds", "40,5", "--address", "2,0,0", "--device", "/dev/hdc", "--spelling", "Identification",
                 "disk", "--address", "2,1,0", "--vendor", "ATA", "--product", "Hitachi HTS72202",
                 "cd", "--vendor", "LITE-ON", "--product", "52MAX", "--speeds", "52", "--writes", "CD-R,CD-RW",
                 "--inquiry-version", "2")
        rc, out = self.run_prog("cdrecord-dummy", "-scanbus")
        self.assertEqual(rc, 0, out)
        lines = out.splitlines()
        # cdrecord names itself and its library before the bus lines.
        self.assertTrue(lines[0].startswith("Cdrecord-"), out)
        self.assertTrue(any(l.startswith("Using libscg version") for l in lines), out)
        self.assertIn("scsibus0:", lines)
        self.assertIn("scsibus2:", lines)
        self.assertIn("\t2,0,0\t200) 'HL-DT-ST' 'DVDRAM GSA-4163B' 'A101' Removable CD-ROM", lines)
        self.assertIn("\t2,1,0\t201) 'ATA     ' 'Hitachi HTS72202' '1.0 ' Disk", lines)
        self.assertIn("\t0,1,0\t  1) 'LITE-ON ' '52MAX           ' '1.00' Removable CD-ROM", lines)
        # Drive 0 is the DVD writer, also by its IDE device path.
        for dev in ("dev=2,0,0", "dev=/dev/hdc", "dev=ATAPI:/dev/hdc"):
            rc, out = self.run_prog("cdrecord-dummy", dev, "-inq")
            self.assertEqual(rc, 0, dev + out)
            self.assertIn("Identification : 'DVDRAM GSA-4163B'", out)
            self.assertIn("Capabilities   : ", out)
            self.assertIn("Device seems to be: Generic mmc2 DVD-R/DVD-RW.", out)
        rc, out = self.run_prog("cdrecord-dummy", "dev=/dev/hdd", "-inq")
        self.assertNotEqual(rc, 0, out)
        # The old inquiry header of the CD writer.
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,1,0", "-inq")
        self.assertIn("Version        : 2\nResponse Format: 1\nVendor_info    : 'LITE-ON '\n"
                      "Identifikation : '52MAX           '", out)
        self.assertNotIn("Capabilities", out)
        self.assertIn("Device seems to be: Generic mmc CD-RW.", out)

    def test_prcap_and_the_profile_list(self):
        self.sim("create", "dvd", "--speeds", "40,5", "--writes", "CD-R,CD-RW,DVD-R,DVD+R", "cd")
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "-prcap")
        self.assertEqual(rc, 0, out)
        lines = [l.strip() for l in out.splitlines()]
        for line in ("Does write CD-R media", "Does write CD-RW media", "Does write DVD-R media",
                     "Does not write DVD-RAM media", "Maximum write speed:  7056 kB/s (CD  40x, DVD  5x)"):
            self.assertIn(line, lines)
        # Page 2A never names DVD+; without -v there is no profile list.
        self.assertFalse(any("DVD+" in l for l in lines), out)
        for args in (["-v", "-prcap"], ["-v", "-checkdrive"]):
            rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", *args)
            self.assertEqual(rc, 0, out)
            self.assertIn("Current: 0x0000 (Reserved/Unknown)\n", out)
            self.assertIn("Profile: 0x001B (DVD+R) \n", out)
            self.assertIn("Profile: 0x0011 (DVD-R sequential recording) \n", out)
            self.assertNotIn("(DVD-RW", out)
            self.assertNotIn("(DVD+RW)", out)
        self.sim("insert", "0", "DVD+R")
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "-v", "-checkdrive")
        self.assertIn("Current: 0x001B (DVD+R)\n", out)
        self.assertIn("Profile: 0x001B (DVD+R) (current)\n", out)
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,1,0", "-prcap")
        self.assertIn("Does not write DVD-R media", out)
        self.assertRegex(out, r"Maximum write speed: +8467 kB/s \(CD  48x\)\n")

    def test_wodim_and_failing_scans(self):
        self.sim("bus", "tool", "wodim")
        rc, out = self.run_prog("cdrecord-dummy", "-scanbus")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.splitlines()[0], "scsibus0:")
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,1,0", "-inq")
        self.assertTrue(out.startswith("Device type"), out)
        self.assertIn("Identification : ", out)
        self.sim("bus", "scan", "atapi-only")
        rc, out = self.run_prog("cdrecord-dummy", "-scanbus")
        self.assertEqual(rc, 255, out)
        self.assertIn("Cannot open SCSI driver!", out)
        rc, out = self.run_prog("cdrecord-dummy", "dev=ATAPI", "-scanbus")
        self.assertEqual(rc, 0, out)
        self.assertEqual(len(self.parse_scan(out)), 2, out)
        self.sim("bus", "tool", "cdrecord", "scan", "fail")
        for args in (["-scanbus"], ["dev=ATAPI", "-scanbus"]):
            rc, out = self.run_prog("cdrecord-dummy", *args)
            self.assertEqual(rc, 255, out)
            self.assertIn("Cannot open SCSI driver.\n", out)
            self.assertIn("Make sure you are root.", out)
            self.assertEqual(self.parse_scan(out), [])
        self.assertIn("tool cdrecord, scan fail", self.sim("bus"))


    def test_inquiry_gives_vendor_product_revision(self):
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,1,0", "-inq")
        self.assertEqual(rc, 0, out)
        fields = {}
        for line in out.splitlines():
            for key in ("Vendor_info", "Identifikation", "Revision"):
                if line.startswith(key):
                    fields[key] = line.split("'")[1].rstrip()
        self.assertEqual(fields, {"Vendor_info": "PYRELLE", "Identifikation": "DVDRAM SIM-4163B", "Revision": "1.00"})
        rc, out = self.run_prog("cdrecord-dummy", "dev=3,3,3", "-inq")
        self.assertNotEqual(rc, 0)

    def test_a_created_set_is_scanned(self):
        self.sim("create", "dvd", "cd", "cd")
        rc, out = self.run_prog("cdrecord-dummy", "-scanbus")
        self.assertEqual(len(self.parse_scan(out)), 3)
        self.assertIn("DVD", self.parse_scan(out)[0][1])


class TestUnitReady(SimCase):
    def tur(self, dev="0,0,0"):
        """The TEST UNIT READY record as the cdrecord parser keeps it."""
        rc, out = self.run_prog("cdrecord-dummy", "dev=" + dev, "-inq", "-V")
        self.assertEqual(rc, 0, out)
        current, rec, key = -1, None, 0
        for line in server_lines(out):
            m = re.match(r"CDB:\s+([0-9A-Fa-f]+)", line)
            if m:
                current = int(m.group(1), 16)
                if current == 0:
                    rec = {"code": 0, "qual": 0, "key": 0, "ok": rec["ok"] if rec else 0}
                continue
            if line.startswith("cmd finished") and current == 0 and rec and rec["code"] == rec["qual"] == rec["key"] == 0:
                rec["ok"] += 1
            m = re.match(r"Sense Key: 0x([0-9A-Fa-f]+)", line)
            if m:
                key = int(m.group(1), 16)
            m = re.match(r"Sense Code: 0x([0-9A-Fa-f]+) Qual 0x([0-9A-Fa-f]+)", line)
            if m and current == 0:
                rec.update(code=int(m.group(1), 16), qual=int(m.group(2), 16), key=key)
        self.assertIsNotNone(rec, out)
        ready = rec["ok"] > 0
        return {"ready": ready, "becoming": rec["code"] == 0x04 and rec["qual"] == 0x01,
                "noMedium": rec["code"] == 0x3A,
                "trayClosed": (rec["code"] == 0x3A and rec["qual"] == 0x01) or ready}

    def test_query_cases(self):
        t = self.tur()
        self.assertEqual((t["ready"], t["noMedium"], t["trayClosed"]), (False, True, True))
        self.sim("open", "0")
        t = self.tur()
        self.assertEqual((t["ready"], t["noMedium"], t["trayClosed"]), (False, True, False))
        self.sim("insert", "0", "CD-R", "--tray-open")
        t = self.tur()
        self.assertEqual((t["ready"], t["trayClosed"]), (False, False))
        self.sim("close", "0")
        t = self.tur()
        self.assertEqual((t["ready"], t["noMedium"], t["becoming"]), (True, False, False))
        self.sim("fault", "0", "becoming-ready", "2")
        self.assertTrue(self.tur()["becoming"])
        self.assertTrue(self.tur()["becoming"])
        self.assertTrue(self.tur()["ready"])
        self.sim("fault", "0", "no-disc", "always")
        for _ in range(2):
            t = self.tur()
            self.assertEqual((t["ready"], t["noMedium"], t["trayClosed"]), (False, True, True))
        self.sim("fault", "0", "clear")
        self.assertTrue(self.tur()["ready"])

    def test_concurrent_queries_share_the_fault_count(self):
        self.sim("insert", "1", "DVD+R")
        self.sim("fault", "1", "becoming-ready", "12")
        results = []

        def query():
            results.append(self.tur("0,1,0")["becoming"])
        threads = [threading.Thread(target=query) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results.count(True), 12)
        self.assertNotIn("fault", self.sim("status", "1"))


class TestCdWrite(SimCase):
    def setUp(self):
        super().setUp()
        self.src = self.make_tree("src", {
            "readme.txt": b"hello\n",
            "Docs/Mixed Case Report.txt": b"report " * 1000,
            "data/big.bin": os.urandom(3 * 1024 * 1024 + 123),
        })
        self.sim("insert", "0", "CD-R")

    def check_write_output(self, out, blocks, multi):
        lines = server_lines(out)
        cap = [l for l in lines if l.startswith("Blocks total:")]
        self.assertEqual(len(cap), 1, out)
        total, current, remaining = map(int, re.findall(r"-?\d+", cap[0]))
        self.assertEqual(current - remaining, blocks + max(0, 512 - blocks))
        start = [l for l in lines if l.startswith("Starting to write CD/DVD at speed")]
        self.assertEqual(len(start), 1)
        self.assertRegex(start[0], r"at speed\s+4")
        self.assertIn("multi session" if multi else "single session", start[0])
        self.assertTrue(any("Last chance to quit" in l for l in lines))
        progress = [re.match(r"Track (\d+):\s*(\d+) of\s*(\d+) MB written \(fifo\s*(\d+)", l) for l in lines]
        progress = [m for m in progress if m]
        self.assertTrue(progress, out)
        self.assertEqual(progress[-1].group(2), progress[-1].group(3))
        self.assertIn("\r", out)
        self.assertTrue(any(l.startswith("Fixating...") for l in lines))

    def test_data_burn_lands_on_the_disc(self):
        rc, out, blocks = self.burn_on_the_fly(self.src)
        self.assertEqual(rc, 0, out)
        self.check_write_output(out, blocks, multi=True)
        files = self.isoinfo_files(0)
        for f in ["/readme.txt", "/Docs/Mixed Case Report.txt", "/data/big.bin"]:
            self.assertIn(f, " ".join(files) if " " in f else files)
        rc, out = self.run_prog("Pyrecheck-dummy", "maxSpeed=16", self.src, "/dev/scd0")
        self.assertEqual(rc, 0, out)
        self.assertTrue(any(re.match(r"\d+ MB, \d+", l) for l in out.splitlines()), out)
        self.assertFalse([l for l in out.splitlines() if l.startswith("error:")])
        # The real verify tool reads the image file just the same.
        rc, out = self.run_prog("Pyrecheck", self.src, self.image(0))
        self.assertEqual(rc, 0, out)

        rc, out = self.run_prog("Pyrecheck-dummy", "-readISOHeader", "0", "/dev/scd0")
        self.assertEqual(rc, 0, out)
        self.assertIn("preparer ID = " + PREPARER, out.splitlines())
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "-toc")
        self.assertEqual(rc, 0, out)
        self.assertTrue(re.search(r"^track:\s+1 lba:\s+0 ", out, re.M), out)
        self.assertEqual(self.msinfo(), (0, blocks + 11400))

    def test_second_session_with_msinfo_and_previous_session(self):
        rc, out, first = self.burn_on_the_fly(self.src)
        self.assertEqual(rc, 0, out)
        last, nxt = self.msinfo()
        src2 = self.make_tree("src2", {"second.txt": b"second session\n"})
        # mkisofs-dummy gives "-M <address>" the virtual disc, so the server's
        # own argument list works unchanged.
        rc, out, blocks = self.burn_on_the_fly(src2, multi=False, extra_mkisofs=["-C", "%d,%d" % (last, nxt), "-M", "0,0,0"],
                                               mkisofs=os.path.join(BIN, "mkisofs-dummy"))
        self.assertEqual(rc, 0, out)
        self.check_write_output(out, blocks, multi=False)
        files = self.isoinfo_files(0, nxt)
        self.assertIn("/second.txt", files)
        self.assertIn("/readme.txt", files)
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "-toc")
        self.assertRegex(out, r"track:\s+2 lba:\s+%d " % nxt)
        for src in (src2, self.src):
            rc, out = self.run_prog("Pyrecheck-dummy", src, "/dev/sr0")
            self.assertEqual(rc, 0, out)
        # The disc is closed now.
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "-msinfo")
        self.assertNotEqual(rc, 0)
        self.assertIn("Cannot read first writable address", out)
        rc, out, _ = self.burn_on_the_fly(src2)
        self.assertNotEqual(rc, 0)
        self.assertIn("Cannot read first writable address", out)

    def test_flipped_byte_fails_the_verify(self):
        self.sim("fault", "0", "verify-mismatch")
        rc, out, _ = self.burn_on_the_fly(self.src)
        self.assertEqual(rc, 0, out)
        rc, out = self.run_prog("Pyrecheck-dummy", self.src, "/dev/scd0")
        self.assertNotEqual(rc, 0)
        errors = [l for l in out.splitlines() if l.startswith("error:")]
        self.assertEqual(len(errors), 1, out)
        self.assertNotIn("error:", out.splitlines()[-1])
        # pyrelle-sim flip spoils a disc at once; two flips of the same byte cancel.
        self.sim("flip", "0")
        rc, out = self.run_prog("Pyrecheck-dummy", self.src, "/dev/scd0")
        self.assertEqual(rc, 0, out)

    def test_capacity_of_an_appendable_disc(self):
        # A nearly full disc: only the state matters for the capacity report.
        state = os.path.join(self.env["PYRELLE_SIM_DIR"], "drive0", "state")
        with open(state, "a") as f:
            f.write("track=1,1,0,336000,data\n")
        nxt = 336000 + 11400
        self.assertEqual(self.msinfo(), (0, nxt))
        rc, out, blocks = self.burn_on_the_fly(self.src)
        self.assertEqual(rc, 0, out)
        line = [l for l in server_lines(out) if l.startswith("Blocks total:")][0]
        total, current, remaining = map(int, re.findall(r"-?\d+", line))
        self.assertEqual((total, current), (359849, 359849 - nxt))
        self.assertLessEqual(remaining, 11249)  # no room for a further session
        self.assertIn("track 2 session 2 start %d" % nxt, self.sim("status", "0"))

    def test_image_file_write_and_verify(self):
        iso = os.path.join(self.tmp, "session.iso")
        subprocess.run([GENISOIMAGE, "-o", iso] + self.mkisofs_args(), cwd=self.src, check=True,
                       stderr=subprocess.DEVNULL)
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "-multi", "speed=4", "-v", "-data", iso)
        self.assertEqual(rc, 0, out)
        rc, out = self.run_prog("Pyrecheck-dummy", iso, "/dev/scd0")
        self.assertEqual(rc, 0, out)

    def test_write_faults(self):
        cases = [
            ("write-error", "Sense Code: 0x0C Qual 0x00 (write error)"),
            ("high-speed", "Trying to use high speed medium on low speed writer."),
            ("no-writable-address", "Cannot read first writable address"),
            ("no-disc", "No disk / Wrong disk!"),
        ]
        for fault, text in cases:
            self.sim("fault", "0", fault)
            rc, out, _ = self.burn_on_the_fly(self.src)
            self.assertNotEqual(rc, 0, fault)
            self.assertIn(text, out, fault)
            self.sim("fault", "0", "clear")
            self.assertIn("blank", self.sim("status", "0"), fault)
        # Armed faults are used up: the next write works.
        rc, out, _ = self.burn_on_the_fly(self.src)
        self.assertEqual(rc, 0, out)

    def test_dummy_write_and_oversized_data_write_nothing(self):
        rc, out, _ = self.burn_on_the_fly(self.src, extra=["-dummy"])
        self.assertEqual(rc, 0, out)
        self.assertIn("dummy", [l for l in server_lines(out) if l.startswith("Starting to write")][0])
        self.assertIn("blank", self.sim("status", "0"))
        p = subprocess.run([os.path.join(BIN, "cdrecord-dummy"), "dev=0,0,0", "gracetime=2", "speed=4", "-v",
                            "tsize=400000s", "-data", "-"], input=b"", stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=self.env, timeout=60)
        out = p.stdout.decode()
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("Data may not fit on current disk", out)
        self.assertLess(out.index("may not fit"), out.index("Last chance to quit"))
        self.assertIn("blank", self.sim("status", "0"))

    def test_blanking(self):
        rc, out, _ = self.burn_on_the_fly(self.src)
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "blank=fast", "speed=4", "-v")
        self.assertNotEqual(rc, 0, "a CD-R cannot be blanked")
        self.assertIn("Is not erasable", out)
        self.assertNotIn("blank", self.sim("status", "0").split("medium")[1].split("\n")[0])
        self.sim("insert", "0", "CD-RW")
        self.burn_on_the_fly(self.src)
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "-atip")
        self.assertRegex(out, r"Manuf\. index: \d+")
        self.assertIn("Is erasable", out)
        for mode in ("session", "all"):
            self.burn_on_the_fly(self.src)
            rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "blank=" + mode, "speed=4", "-v")
            self.assertEqual(rc, 0, out)
        self.assertIn("blank", self.sim("status", "0"))
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "-toc")
        self.assertNotIn("track:", out)
        rc, out = self.run_prog("cdrecord-dummy", "blank=help")
        self.assertIn("fast", out)

    def test_tray_commands(self):
        self.run_prog("cdrecord-dummy", "dev=0,0,0", "-eject")
        self.assertIn("tray open", self.sim("status", "0"))
        self.run_prog("cdrecord-dummy", "dev=0,0,0", "-load")
        self.assertIn("tray closed", self.sim("status", "0"))

    def test_audio_tracks(self):
        paths = []
        for i, frames in enumerate((44100, 30000)):
            paths.append(cd_wav(os.path.join(self.tmp, "t%d.wav" % i), frames))
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "gracetime=2", "speed=4", "-v", "-pad", "-dao", *paths)
        self.assertEqual(rc, 0, out)
        self.assertEqual(len(re.findall(r"^Track \d+: audio\s+\d+", out, re.M)), 2, out)
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "-toc")
        self.assertEqual(len(re.findall(r"control: 0 mode: 0", out)), 2, out)
        self.assertIn("length 75 audio", self.sim("status", "0"))  # 44100 frames = one second = 75 sectors

    def test_audio_pregaps_and_cd_text(self):
        paths = []
        for i, frames in enumerate((44100, 30000)):
            path = cd_wav(os.path.join(self.tmp, "track%03d.wav" % (i + 1)), frames)
            paths.append(path)
            with open(path[:-4] + ".inf", "wb") as f:
                f.write(b"Albumperformer=\t'The Band'\nPerformer=\t'Caf\xe9'\nAlbumtitle=\t'Live'\n"
                        b"Tracktitle=\t'Song %d'\nTracknumber=\t%d\n" % (i + 1, i + 1))
        text = ['cd-text album title "Live" performer "The Band"', 'cd-text track 1 title "Song 1" performer "Café"',
                'cd-text track 2 title "Song 2" performer "Café"']
        cases = [
            # Track-at-once: the drive's two seconds, and no CD-TEXT.
            (["-text", "-useinfo", paths[0], paths[1]], [(0, 0), (75 + 150, 150)], []),
            (["-dao", paths[0], paths[1]], [(0, 0), (75 + 150, 150)], []),
            (["-dao", "-text", "-useinfo", paths[0], "pregap=0", paths[1]], [(0, 0), (75, 0)], text),
            (["-dao", "defpregap=10", "-text", paths[0], "pregap=38", paths[1]], [(0, 0), (75 + 38, 38)], []),
            (["-dao", "-useinfo", paths[0], paths[1]], [(0, 0), (75 + 150, 150)], []),
        ]
        for args, starts, lines in cases:
            self.sim("insert", "0", "CD-R")
            rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-pad", *args)
            self.assertEqual(rc, 0, out)
            status = self.sim("status", "0")
            got = [(int(s), int(g or 0)) for s, g in re.findall(r"start (\d+) length \d+ audio(?: pregap (\d+))?", status)]
            self.assertEqual(got, starts, args)
            self.assertEqual([l.strip() for l in status.splitlines() if "cd-text" in l], lines, args)
        # The table of contents of the last disc has the track after its pause.
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "-toc")
        self.assertIn("track:   2 lba:       225", out)

    def test_pauses_count_against_the_disc(self):
        # Tracks that fill an 80-minute CD but for one sector less than their
        # two-second pause (sparse files: nothing is stored).
        sizes = (359849 - 150, 1)
        paths = []
        for i, sectors in enumerate(sizes):
            path = cd_wav(os.path.join(self.tmp, "big%d.wav" % i), 0)
            data = sectors * 2352
            with open(path, "r+b") as f:
                f.seek(4)
                f.write(struct.pack("<I", 36 + data))
                f.seek(40)
                f.write(struct.pack("<I", data))
                f.truncate(44 + data)
            paths.append(path)
        self.sim("insert", "0", "CD-R")
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-dummy", "-pad", *paths)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("Blocks remaining: -1", out)
        self.assertIn("WARNING: Data may not fit on current disk.", out)
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "gracetime=2", "-dummy", "-pad", "-dao", paths[0],
                                "pregap=0", paths[1])
        self.assertEqual(rc, 0, out)
        self.assertIn("Blocks remaining: 149", out)

    def test_paced_writing(self):
        env = dict(self.env, PYRELLE_SIM_SPEED="40")  # 40x CD: about 6 MB/s
        start = time.monotonic()
        blocks = self.print_size(self.src)
        mk = subprocess.Popen([GENISOIMAGE] + self.mkisofs_args(), cwd=self.src, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,0,0", "gracetime=0", "-v", "tsize=%ds" % blocks, "-data",
                                "-", stdin=mk.stdout, env=env)
        mk.stdout.close()
        mk.wait()
        self.assertEqual(rc, 0, out)
        self.assertGreater(time.monotonic() - start, 0.4)


class TestControl(SimCase):
    def test_insert_from_image_and_from_another_drive(self):
        src = self.make_tree("src", {"a.txt": b"A" * 5000})
        iso = os.path.join(self.tmp, "a.iso")
        subprocess.run([GENISOIMAGE, "-quiet", "-R", "-o", iso, "."], cwd=src, check=True)
        self.sim("insert", "0", "CD-R", "--image", iso)
        status = self.sim("status", "0")
        self.assertIn("closed", status)
        self.assertIn("/a.txt", self.isoinfo_files(0))
        self.sim("insert", "1", "CD-RW", "--from", "0", "--appendable")
        self.assertIn("appendable", self.sim("status", "1"))
        rc, out = self.run_prog("Pyrecheck-dummy", src, "/dev/scd1")
        self.assertEqual(rc, 0, out)
        self.sim("remove", "1")
        self.assertIn("medium none", self.sim("status", "1"))
        for bad in (["insert", "0", "Floppy"], ["insert", "5", "CD-R"], ["insert", "0", "DVD+R"],
                    ["fault", "0", "gremlins"], ["insert", "0", "CD-R", "--from", "0"]):
            rc, out = self.run_prog("pyrelle-sim", *bad)
            self.assertNotEqual(rc, 0, bad)

    @unittest.skipUnless(os.getuid() == 0, "needs root")
    def test_root_keeps_the_files_of_the_servers_user(self):
        state = self.env["PYRELLE_SIM_DIR"]
        os.mkdir(state)
        os.chown(self.tmp, 65534, 65534)
        os.chown(state, 65534, 65534)
        self.sim("insert", "0", "CD-R")
        for root, dirs, files in os.walk(state):
            for name in dirs + files:
                self.assertEqual(os.stat(os.path.join(root, name)).st_uid, 65534, name)

    @unittest.skipUnless(os.getuid() == 0, "needs root")
    def test_set_user_id_copy_works_as_the_caller(self):
        os.chmod(self.tmp, 0o755)
        copy = os.path.join(self.tmp, "pyrelle-sim")
        shutil.copy(os.path.realpath(os.path.join(BIN, "pyrelle-sim")), copy)
        os.chmod(copy, 0o4755)
        os.symlink(copy, os.path.join(self.tmp, "cdrecord-dummy"))
        # A directory of root that anyone may write: a program still running
        # as root would leave root's files in it.
        state = self.env["PYRELLE_SIM_DIR"]
        os.mkdir(state)
        os.chmod(state, 0o777)
        p = subprocess.run([os.path.join(self.tmp, "cdrecord-dummy"), "-scanbus"], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=lambda: os.setuid(65534))
        self.assertEqual(p.returncode, 0, p.stdout)
        names = []
        for root, dirs, files in os.walk(state):
            for name in dirs + files:
                names.append(name)
                self.assertEqual(os.stat(os.path.join(root, name)).st_uid, 65534, name)
        self.assertIn("state", names)

    def test_speed_setting(self):
        self.assertEqual(self.sim("speed").strip(), "0")
        self.sim("speed", "4")
        self.assertEqual(self.sim("speed").strip(), "4")
        self.assertIn("speed 4x", self.sim("status"))


class TestDvd(SimCase):
    def setUp(self):
        super().setUp()
        self.src = self.make_tree("src", {"movie/info.txt": b"dvd\n", "big.bin": os.urandom(2 * 1024 * 1024)})
        self.sim("insert", "1", "DVD+RW")

    def growisofs(self, *args, cwd=None):
        return self.run_prog("growisofs-dummy", *args, cwd=cwd)

    def data_session(self, mode, src, extra=()):
        # The DVD write as the server builds it; mkisofs arguments follow.
        args = [mode, "/dev/scd1", "-use-the-force-luke=notray"] + list(extra) + ["-speed=4"] + self.mkisofs_args()
        return self.growisofs(*args, cwd=src)

    def test_new_and_added_sessions(self):
        rc, out = self.data_session("-Z", self.src)
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"\d+ extents written")
        self.assertIn("writing lead-out", out)
        self.assertNotIn("reloading tray", out)
        rc, out = self.run_prog("Pyrecheck-dummy", self.src, "/dev/scd1")
        self.assertEqual(rc, 0, out)

        src2 = self.make_tree("src2", {"added.txt": b"added\n"})
        rc, out = self.data_session("-M", src2)
        self.assertEqual(rc, 0, out)
        m = re.search(r" -C (\d+),(\d+)", out)
        self.assertTrue(m, out)
        self.assertGreater(int(m.group(2)), 0)
        files = self.isoinfo_files(1)
        self.assertIn("/added.txt", files)
        self.assertIn("/big.bin", files)
        for src in (src2, self.src):
            rc, out = self.run_prog("Pyrecheck-dummy", src, "/dev/scd1")
            self.assertEqual(rc, 0, out)
        rc, out = self.run_prog("Pyrecheck-dummy", "-readISOHeader", "0", "/dev/scd1")
        self.assertIn("preparer ID = " + PREPARER, out)

    def test_the_builder_is_the_one_genisoimage_names_as_debian_reads_it(self):
        calls = os.path.join(self.tmp, "calls")
        builder = os.path.join(self.tmp, "builder.sh")
        with open(builder, "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> '%s'\nexec '%s' \"$@\"\n" % (calls, GENISOIMAGE))
        os.chmod(builder, 0o700)
        args = ["-Z", "/dev/scd1", "-use-the-force-luke=notray"] + self.mkisofs_args()
        # MKISOFS, which other growisofs builds read, is not looked at.
        env = dict(self.env, GENISOIMAGE=builder, MKISOFS="/bin/false")
        rc, out = self.run_prog("growisofs-dummy", *args, cwd=self.src, env=env)
        self.assertEqual(rc, 0, out)
        with open(calls) as f:
            self.assertEqual(len(f.read().splitlines()), 1)
        # Without GENISOIMAGE it is genisoimage from PATH.
        env = dict(self.env, MKISOFS=builder, PATH=os.path.dirname(GENISOIMAGE))
        del env["GENISOIMAGE"]
        rc, out = self.run_prog("growisofs-dummy", *args, cwd=self.src, env=env)
        self.assertEqual(rc, 0, out)
        self.assertIn("Executing 'genisoimage ", out)
        with open(calls) as f:
            self.assertEqual(len(f.read().splitlines()), 1)

    def test_the_sum_helper_as_builder_sums_what_lands_on_the_disc(self):
        result = os.path.join(self.tmp, "sum")
        env = dict(self.env, GENISOIMAGE=os.path.join(BIN, "Pyresum"),
                   PYRESUM_BUILDER=GENISOIMAGE, PYRESUM_RESULT=result)
        src2 = self.make_tree("src2", {"added.txt": b"added\n" * 5000})
        # The added session's builder reads the first from /dev/fd/3 through the helper.
        for mode, src in (("-Z", self.src), ("-M", src2)):
            open(result, "w").close()
            args = [mode, "/dev/scd1", "-use-the-force-luke=notray"] + self.mkisofs_args()
            rc, out = self.run_prog("growisofs-dummy", *args, cwd=src, env=env)
            self.assertEqual(rc, 0, out)
            with open(result) as f:
                length, digest, start = f.read().split()
            length, start = int(length), int(start)
            m = re.search(r" -C \d+,(\d+) ", out)
            self.assertEqual(start, int(m.group(1)) if m else 0, out)
            image = self.sim("image", "1").strip()
            with open(image, "rb") as f:
                f.seek(start * 2048)
                self.assertEqual(hashlib.sha256(f.read(length)).hexdigest(), digest, mode)
        self.assertGreater(start, 0)
        self.assertIn("/added.txt", self.isoinfo_files(1))

    def test_merge_onto_a_blank_disc_is_refused(self):
        # As growisofs refuses it: nothing at block 16 to read, then the hint.
        rc, out = self.data_session("-M", self.src)
        self.assertEqual(rc, 0x80 | 5, out)
        self.assertEqual(out.splitlines()[-2:], [":-( unable to pread64(2) primary volume descriptor: Input/output error",
                                                 "    you most likely want to use -Z option."])
        self.assertIn("blank", self.sim("status", "1"))

    def test_sequential_dvd_sessions(self):
        self.sim("insert", "1", "DVD-R")
        self.assertEqual(self.data_session("-Z", self.src)[0], 0)
        src2 = self.make_tree("src2", {"two.txt": b"2\n"})
        rc, out = self.data_session("-M", src2)
        self.assertEqual(rc, 0, out)
        self.assertIn("closing session", out)
        self.assertIn("2 sessions", self.sim("status", "1"))
        rc, out = self.run_prog("Pyrecheck-dummy", src2, "/dev/scd1")
        self.assertEqual(rc, 0, out)
        rc, out = self.data_session("-Z", src2)
        self.assertNotEqual(rc, 0, "a written DVD-R cannot start over")

    def test_runs_of_zeros_are_holes_yet_clear_what_was_there(self):
        mib = 1 << 20
        head, tail = os.urandom(mib), os.urandom(mib)
        data = os.path.join(self.tmp, "data.img")
        with open(data, "wb") as f:
            f.write(head + bytes(6 * mib) + tail)
        zeros = os.path.join(self.tmp, "zeros.img")
        with open(zeros, "wb") as f:
            f.write(bytes(8 * mib))
        rc, out = self.growisofs("-Z", "/dev/scd1=" + data, "-use-the-force-luke=notray")
        self.assertEqual(rc, 0, out)
        image = self.image(1)
        with open(image, "rb") as f:
            self.assertEqual(f.read(), head + bytes(6 * mib) + tail)
        self.assertLess(os.stat(image).st_blocks * 512, 4 * mib, "the zeros were written")
        # Zeros over earlier bytes are written: a rewrite must not show the old session.
        rc, out = self.growisofs("-Z", "/dev/scd1=" + zeros, "-use-the-force-luke=notray")
        self.assertEqual(rc, 0, out)
        with open(image, "rb") as f:
            self.assertEqual(f.read(8 * mib), bytes(8 * mib))

    def test_image_file_and_zeroing(self):
        iso = os.path.join(self.tmp, "dvd.iso")
        subprocess.run([GENISOIMAGE, "-quiet", "-R", "-o", iso, "."], cwd=self.src, check=True)
        rc, out = self.growisofs("-Z", "/dev/scd1=" + iso, "-use-the-force-luke=notray", "-speed=4")
        self.assertEqual(rc, 0, out)
        sizes = re.findall(r"^\s*(\d+)/(\d+) ", out, re.M)
        self.assertTrue(sizes, out)
        self.assertEqual(int(sizes[-1][0]), os.path.getsize(iso))
        rc, out = self.run_prog("Pyrecheck-dummy", iso, "/dev/scd1")
        self.assertEqual(rc, 0, out)
        # Zeroing ends as on a real drive: the write past the end is refused.
        rc, out = self.growisofs("-Z", "/dev/scd1=/dev/zero", "-use-the-force-luke")
        self.assertEqual(rc, 0x80 | 22, out)
        lines = out.splitlines()
        at = lines.index(":-( write failed: Invalid argument")
        self.assertTrue(lines[at - 1].startswith(":-[ WRITE@LBA=") and lines[at - 1].endswith("]: Invalid argument"),
                        lines[at - 1])
        self.assertIn("(99.5%)", lines[at - 2])
        self.assertIn("reloading tray", out)
        self.assertIn("/4700372992", out)
        self.assertIn("blank", self.sim("status", "1"))

    def test_quick_blank(self):
        self.data_session("-Z", self.src)
        empty = os.path.join(self.tmp, "blank")
        os.mkdir(empty)
        rc, out = self.growisofs("-Z", "/dev/scd1", empty, "-use-the-force-luke")
        self.assertEqual(rc, 0, out)
        self.assertNotIn("/big.bin", self.isoinfo_files(1))

    def test_dvd_faults_and_dry_run(self):
        self.sim("fault", "1", "unable-to-open", "2")
        for _ in range(2):
            rc, out = self.data_session("-Z", self.src)
            self.assertTrue(any(l.startswith(":-( unable to open64(") for l in out.splitlines()), out)
        rc, out = self.data_session("-Z", self.src, extra=["-dry-run"])
        self.assertEqual(rc, 0, out)
        self.assertIn("blank", self.sim("status", "1"))
        self.assertEqual(self.data_session("-Z", self.src)[0], 0)
        self.sim("fault", "1", "dvd-written")
        rc, out = self.data_session("-M", self.src)
        self.assertEqual(rc, 0x80 | 5)
        self.assertIn("\n    you most likely want to use -Z option.", out)
        self.sim("fault", "1", "clear")
        self.sim("fault", "1", "write-error")
        rc, out = self.data_session("-M", self.src)
        self.assertEqual(rc, 1)
        self.assertTrue(any(l.startswith(":-[ WRITE@LBA=") for l in out.splitlines()), out)
        self.sim("insert", "0", "CD-R")
        rc, out = self.run_prog("growisofs-dummy", "-Z", "/dev/scd0", "-use-the-force-luke=notray", ".", cwd=self.src)
        self.assertNotEqual(rc, 0)

    def test_a_disc_reports_its_own_write_speeds(self):
        fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "tool-output",
                               "dvd+rw-mediainfo-DVD+R-DL-01.txt")
        with open(fixture) as f:
            real = [l.rstrip("\n") for l in f if "Write Speed" in l]
        self.sim("insert", "1", "DVD+R-DL", "--write-speeds", "2.4,6,4")
        rc, out = self.run_prog("dvd+rw-mediainfo-dummy", "/dev/scd1")
        self.assertEqual(rc, 0, out)
        self.assertEqual([l for l in out.splitlines() if "Write Speed" in l], real)
        rc, out = self.run_prog("pyrelle-sim", "insert", "1", "DVD+R-DL", "--write-speeds", "6,0")
        self.assertNotEqual(rc, 0, out)
        # A new disc has the medium's usual speeds again.
        self.sim("insert", "1", "DVD+R-DL")
        rc, out = self.run_prog("dvd+rw-mediainfo-dummy", "/dev/scd1")
        self.assertNotIn("6.0x", out)

    def test_format(self):
        rc, out = self.run_prog("dvd+rw-format-dummy", "-force", "/dev/scd1")
        self.assertEqual(rc, 0, out)
        percents = [float(m) for m in re.findall(r"\* formatting\s+([\d.]+)", "\n".join(server_lines(out)))]
        self.assertGreater(len(percents), 10)
        self.assertEqual(percents[-1], 100.0)
        self.assertIn("formatted", self.sim("status", "1"))
        rc, out = self.run_prog("dvd+rw-format-dummy", "/dev/scd1")
        self.assertNotEqual(rc, 0, "formatted media needs -force")
        self.sim("insert", "1", "DVD+R")
        rc, out = self.run_prog("dvd+rw-format-dummy", "-force", "/dev/scd1")
        self.assertNotEqual(rc, 0)


class TestCopy(SimCase):
    def setUp(self):
        super().setUp()
        self.src = self.make_tree("src", {"x/master.txt": b"master " * 50000})
        iso = os.path.join(self.tmp, "master.iso")
        subprocess.run([GENISOIMAGE, "-quiet", "-R", "-o", iso, "."], cwd=self.src, check=True)
        self.sim("insert", "0", "CD-R", "--image", iso)
        self.sim("insert", "1", "CD-R")

    def cdrdao(self, *extra):
        return self.run_prog("cdrdao-dummy", "copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw",
                             "--driver", "generic-mmc", *extra, "--speed", "4", "-v", "2",
                             "--source-device", "0,0,0", "--device", "0,1,0")

    def test_cdrdao_copy(self):
        rc, out = self.cdrdao("--simulate")
        self.assertEqual(rc, 0, out)
        self.assertIn("blank", self.sim("status", "1"))
        rc, out = self.cdrdao()
        self.assertEqual(rc, 0, out)
        lines = server_lines(out)
        self.assertTrue(any(re.match(r"\s*1\s+DATA\s+\d+", l) for l in lines), out)
        wrote = [re.match(r"Wrote (\d+) of (\d+) MB \(Buffer", l) for l in lines]
        wrote = [m for m in wrote if m]
        self.assertTrue(wrote, out)
        self.assertEqual(wrote[-1].group(1), wrote[-1].group(2))
        rc, out = self.run_prog("Pyrecheck-dummy", "maxSpeed=16", "/dev/scd0", "/dev/scd1")
        self.assertEqual(rc, 0, out)
        self.assertIn("/x/master.txt", self.isoinfo_files(1))
        rc, out = self.cdrdao()
        self.assertNotEqual(rc, 0, "the target is no longer empty")

    def test_cdrecord_isosize_copy_and_mismatch(self):
        rc, out = self.run_prog("cdrecord-dummy", "dev=0,1,0", "gracetime=2", "speed=4", "-v", "-isosize", "/dev/scd0")
        self.assertEqual(rc, 0, out)
        rc, out = self.run_prog("Pyrecheck-dummy", "/dev/scd0", "/dev/scd1")
        self.assertEqual(rc, 0, out)
        self.sim("flip", "1")
        rc, out = self.run_prog("Pyrecheck-dummy", "/dev/scd0", "/dev/scd1")
        self.assertNotEqual(rc, 0)
        self.assertTrue([l for l in out.splitlines() if l.startswith("error:")])
        self.assertTrue(out.splitlines()[-1].startswith("verify failed"), out)


class TestSumFilter(SimCase):
    """Pyresum between an image builder and a recorder: every byte passed on
    in order, the line of length and SHA-256 only when all were taken."""

    def run_filter(self, data, piece, take=None):
        """data written into Pyresum in pieces of piece bytes; take: the bytes
        the reader takes before it stops reading (None: all)."""
        p = subprocess.Popen([os.path.join(BIN, "Pyresum")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)

        def feed():
            try:
                for at in range(0, len(data), piece):
                    p.stdin.write(data[at:at + piece])
            except BrokenPipeError:
                pass
            try:
                p.stdin.close()
            except BrokenPipeError:
                pass
        writer = threading.Thread(target=feed)
        writer.start()
        out = p.stdout.read() if take is None else p.stdout.read(take)
        p.stdout.close()
        err = p.stderr.read().decode()
        p.stderr.close()
        writer.join()
        return p.wait(), out, err

    def test_image_larger_than_the_pieces_in_flight_keeps_its_order(self):
        # About ten pieces of the filter, each different, fed in odd sizes: a
        # piece summed twice, skipped or out of turn changes the sum.
        data = b"".join(bytes([i]) * (1 << 20) + os.urandom(4099) for i in range(10)) + b"tail"
        # Small writes, as an image of many small files arrives, are gathered
        # into pieces; large ones span several.
        for piece in (4093, 65536 + 7, 3 << 20):
            rc, out, err = self.run_filter(data, piece)
            self.assertEqual(rc, 0, err)
            self.assertTrue(out == data, "the output differs from the input")
            self.assertEqual(err, "%d %s\n" % (len(data), hashlib.sha256(data).hexdigest()))
        rc, out, err = self.run_filter(b"", 1)
        self.assertEqual((rc, out, err), (0, b"", "0 %s\n" % hashlib.sha256(b"").hexdigest()))

    def test_a_recorder_that_stops_reading_gets_no_sum(self):
        rc, out, err = self.run_filter(os.urandom(12 << 20), 1 << 20, take=1 << 20)
        self.assertEqual(rc, 1, err)
        self.assertEqual(err, "Pyresum: write: Broken pipe\n")


class TestRootHelpers(SimCase):
    """The decisions of the set-user-id helpers, on copies that are not set-user-id."""

    def test_pyrelift(self):
        rc, out = self.run_prog("Pyrelift", "-listIDEDevices")
        self.assertEqual(rc, 0, out)
        if not os.path.isdir("/proc/ide"):
            self.assertEqual(out, "")
        me = str(os.getuid())
        plain = os.path.join(self.tmp, "file")
        open(plain, "w").close()
        refusals = [
            ["-prepareDevice", "dev=/dev/null", "uid=" + me],
            ["-prepareDevice", "dev=" + plain, "uid=" + me],
            ["-prepareDevice", "dev=/dev/does-not-exist", "uid=" + me],
            ["-prepareDevice", "dev=/dev/null", "uid=" + str(os.getuid() + 1)],
            ["-prepareDevice", "dev=/dev/null", "uid=-1"],
            ["-prepareDevice", "dev=/dev/null"],
            ["-prepareDevice", "uid=" + me, "uid=" + me],
            ["-runAsRoot", "/bin/sh"],
            [],
        ]
        for block in ("/dev/loop0", "/dev/sda", "/dev/vda"):
            if os.path.exists(block):
                refusals.append(["-prepareDevice", "dev=" + block, "uid=" + me])
        for args in refusals:
            before = os.stat(plain)
            rc, out = self.run_prog("Pyrelift", *args)
            self.assertNotEqual(rc, 0, args)
            self.assertTrue(out.strip(), args)
            self.assertEqual(os.stat(plain).st_mode, before.st_mode)

    def test_set_scheduler_refusals(self):
        child = subprocess.Popen(["sleep", "30"])
        try:
            for args in ([str(child.pid), "FIFO", "10"], [str(child.pid), "RR", "0"], [str(child.pid), "RR", "100"],
                         ["0", "RR", "10"], ["4194304999", "RR", "10"], [str(child.pid), "RR"], ["abc", "RR", "10"]):
                rc, out = self.run_prog("setScheduler", *args)
                self.assertNotEqual(rc, 0, args)
                self.assertTrue(out.strip(), args)
                self.assertEqual(os.sched_getscheduler(child.pid), os.SCHED_OTHER, args)
            rc, out = self.run_prog("setScheduler", str(child.pid), "RR", "10")
            if rc == 0:
                self.assertEqual(os.sched_getscheduler(child.pid), os.SCHED_RR)
            else:
                self.assertIn("cannot set RR", out)  # the system denies real-time scheduling
        finally:
            child.kill()
            child.wait()

    @unittest.skipUnless(os.getuid() == 0, "needs root to start a process of another user")
    def test_set_scheduler_refuses_another_users_process(self):
        child = subprocess.Popen(["sleep", "30"], preexec_fn=lambda: os.setuid(65534))
        try:
            rc, out = self.run_prog("setScheduler", str(child.pid), "RR", "10")
            self.assertNotEqual(rc, 0)
            self.assertIn("belongs to uid 65534", out)
            self.assertEqual(os.sched_getscheduler(child.pid), os.SCHED_OTHER)
        finally:
            child.kill()
            child.wait()


if __name__ == "__main__":
    if not BIN:
        sys.exit("PYRELLE_HELPERS_BIN must name the directory of the helper programs")
    unittest.main()
