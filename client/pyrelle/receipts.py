"""The receipts of written discs: `pyrelle receipt` fetches one from the
server's API, `pyrelle check` reads a disc or an image file and compares it
with a receipt, exactly the image's length from the block it starts at."""
import argparse
import hashlib
import json

from .burn import EXIT_CONNECT, EXIT_FAILED, EXIT_OK, EXIT_USAGE


def Fail(code, text):
    """The command's failure, as cli reports it (cli registers this module)."""
    from .cli import Fail as failure
    return failure(code, text)

BLOCK = 2048


def register(sub, add_common):
    r = sub.add_parser("receipt", help="a written disc's receipt: its image's length and SHA-256 and its files")
    r.add_argument("id", nargs="?", help="the receipt's id (default: the newest burn that has one)")
    r.add_argument("--output", "-o", metavar="FILE", help="also save the receipt, for pyrelle check")
    add_common(r)
    r.set_defaults(func=cmd_receipt)

    c = sub.add_parser("check", help="check a disc or an image file against a saved receipt")
    c.add_argument("disc", metavar="DISC-IMAGE-OR-DEVICE")
    c.add_argument("receipt", metavar="RECEIPT", help="a receipt saved by pyrelle receipt -o")
    # No server is asked: the output options alone.
    g = c.add_argument_group("output")
    g.add_argument("--json", action="store_true", help="one JSON object per event on standard output")
    g.add_argument("--quiet", "-q", action="store_true", help="print errors only")
    g.add_argument("--verbose", "-v", action="store_true", help=argparse.SUPPRESS)
    c.set_defaults(func=cmd_check)


def add_receipt_option(p):
    p.add_argument("--receipt", metavar="FILE", help="save the disc's receipt (for pyrelle check) when the burn is done")


def from_lines(lines):
    """The receipt as the API serves it, from getReceipt's RECEIPT lines."""
    from .names import decode_reply_name
    doc = {"api": 1, "id": None, "kind": None, "medium": None, "image": None, "files": []}
    for line in lines:
        w = line.split(" ")
        if w[0] != "RECEIPT" or len(w) < 3:
            continue
        if w[1] == "id":
            doc["id"] = w[2]
        elif w[1] == "kind" and len(w) == 4:
            doc["kind"], doc["medium"] = w[2], None if w[3] == "-" else w[3]
        elif w[1] == "image" and len(w) == 5:
            doc["image"] = {"bytes": int(w[2]), "sha256": w[3], "startBlock": int(w[4])}
        elif w[1] == "file" and len(w) == 5:
            doc["files"].append({"path": decode_reply_name(w[4]), "size": int(w[2]), "sha256": w[3]})
    doc["fileCount"] = len(doc["files"])
    doc["fileBytes"] = sum(f["size"] for f in doc["files"])
    return doc


def after_burn(client, args, reporter):
    """Asks the server for the receipt of the burn just done: reports its
    summary and saves it with --receipt. A server without receipts is
    passed over, unless one was to be saved."""
    reply = client.conn.command("getReceipt")
    if not reply.ok:
        if getattr(args, "receipt", None):
            raise Fail(EXIT_FAILED, "the disc is written, but the server gives no receipt: %s" % reply.text)
        return
    doc = from_lines(reply.lines)
    doc["complete"] = reply.text == "receipt complete"
    if getattr(args, "receipt", None):
        with open(args.receipt, "w") as f:
            json.dump(doc, f, indent=1)
            f.write("\n")
    image = doc["image"]
    reporter.emit("receipt", receipt=doc, detail=not getattr(args, "receipt", None),
                  text="receipt %s: %s%d files" % (doc["id"], "image %d bytes, sha256 %s; " % (
                      image["bytes"], image["sha256"]) if image else "", doc["fileCount"]))


def describe(doc):
    """The receipt as lines of text."""
    image = doc.get("image")
    lines = ["receipt %s: %s disc, %s" % (doc["id"], doc["kind"], doc.get("medium") or "?")]
    if image:
        lines.append("  image: %d bytes from block %d, sha256 %s" % (image["bytes"], image["startBlock"],
                                                                      image["sha256"]))
    else:
        lines.append("  image: not summed")
    lines.append("  files: %d, %d bytes%s" % (doc["fileCount"], doc["fileBytes"],
                                              "" if doc.get("complete", True) else " (some could not be read)"))
    for f in doc.get("files") or []:
        lines.append("  %12d  %s  %s" % (f["size"], f["sha256"], f["path"]))
    return lines


def cmd_receipt(args, reporter):
    from .cli import Client, api_get
    client = Client(args, reporter, query=True)
    host, port = client.settings.host, client.settings.port
    tls = client.verifier()
    rid = args.id
    if rid is None:
        burns, why = api_get(host, port, "/api/v1/burns?limit=50", min(args.timeout, 10), tls)
        if burns is None:
            raise Fail(EXIT_CONNECT, "no burns from %s: %s" % (client.where, why))
        rid = next((b["receipt"] for b in burns["burns"] if b.get("receipt")), None)
        if rid is None:
            raise Fail(EXIT_FAILED, "none of the recent burns on %s has a receipt" % client.where)
    if not rid.replace("-", "").isdigit():
        raise Fail(EXIT_USAGE, "not a receipt id: %s" % rid)
    doc, why = api_get(host, port, "/api/v1/burns/%s/receipt" % rid, min(args.timeout, 10), tls)
    if doc is None:
        raise Fail(EXIT_FAILED, "receipt %s: %s" % (rid, why))
    if args.output:
        with open(args.output, "w") as f:
            json.dump(doc, f, indent=1)
            f.write("\n")
    reporter.emit("receipt", receipt=doc, text="\n".join(describe(doc)))
    return EXIT_OK


def read_receipt(path):
    try:
        with open(path) as f:
            doc = json.load(f)
        image = doc["image"]
        if image is None:
            raise Fail(EXIT_USAGE, "%s: the receipt has no image sum to check against" % path)
        return int(image["bytes"]), int(image["startBlock"]), str(image["sha256"]).lower()
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise Fail(EXIT_USAGE, "%s: not a receipt: %s" % (path, e))


def image_digest(path, start, length):
    """SHA-256 of length bytes of the disc or image file from block start,
    or None when fewer can be read."""
    digest = hashlib.sha256()
    with open(path, "rb") as disc:
        disc.seek(start * BLOCK)
        left = length
        while left > 0:
            chunk = disc.read(min(left, 1 << 20))
            if not chunk:
                return None
            digest.update(chunk)
            left -= len(chunk)
    return digest.hexdigest()


def cmd_check(args, reporter):
    length, start, expected = read_receipt(args.receipt)
    try:
        found = image_digest(args.disc, start, length)
    except OSError as e:
        raise Fail(EXIT_FAILED, "cannot read %s: %s" % (args.disc, e))
    where = "%d bytes from block %d" % (length, start)
    if found is None:
        raise Fail(EXIT_FAILED, "%s ends before the receipt's %s" % (args.disc, where))
    if found != expected:
        raise Fail(EXIT_FAILED, "%s does not match the receipt: the %s have SHA-256 %s, the receipt says %s"
                   % (args.disc, where, found, expected))
    reporter.emit("result", ok=True, exit=EXIT_OK, text="%s matches the receipt (%s, sha256 %s)"
                  % (args.disc, where, expected))
    return EXIT_OK
