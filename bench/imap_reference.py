#!/usr/bin/env python3
"""The IMAP reference client: one pass with Python's standard imaplib.

LOGIN, EXAMINE of the folder, UID SEARCH UNSEEN, then UID FETCH of the unseen messages in
batches of 100 (the batch our client asks for), each asking for the UID, RFC822.SIZE and
BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)], and LOGOUT, one command at a time, as a plain
script would do it. Prints one line of JSON: the unseen message count, the header bytes received,
the wall and CPU time of the pass from the connection to the end of LOGOUT, in seconds.

With --search-only the pass asks for the unseen UIDs and nothing more: LOGIN, EXAMINE,
UID SEARCH UNSEEN, LOGOUT. That is the least a client that keeps what it has fetched must ask to
learn that nothing is new, so its time is the server's floor for such a pass.

With --one-fetch every unseen header comes in one UID FETCH instead of batches: the fewest round
trips the same fetch can take, so its time is near what the server alone needs to send them.
"""

import argparse
import imaplib
import json
import sys
import time

BATCH = 100
ITEMS = "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])"


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def one_pass(args):
    wall_start = time.perf_counter()
    cpu_start = time.process_time()
    imap = imaplib.IMAP4(args.host, args.port, timeout=60)
    imap.login(args.user, args.password)
    status, _ = imap.select(quoted(args.folder), readonly=True)  # EXAMINE
    if status != "OK":
        raise imaplib.IMAP4.error("EXAMINE failed")
    status, data = imap.uid("SEARCH", None, "UNSEEN")
    if status != "OK":
        raise imaplib.IMAP4.error("UID SEARCH failed")
    uids = sorted({int(uid) for uid in data[0].split()}) if data and data[0] else []
    received = 0
    fetched = 0
    if not args.search_only:
        batch_size = max(1, len(uids)) if args.one_fetch else BATCH
        for start in range(0, len(uids), batch_size):
            batch = ",".join(str(uid) for uid in uids[start : start + batch_size])
            status, data = imap.uid("FETCH", batch, ITEMS)
            if status != "OK":
                raise imaplib.IMAP4.error("UID FETCH failed")
            for item in data:
                # A message's response is a tuple of its line and the header literal.
                if isinstance(item, tuple):
                    fetched += 1
                    received += len(item[1])
        if fetched != len(uids):
            raise imaplib.IMAP4.error("fetched %d of %d headers" % (fetched, len(uids)))
    imap.logout()
    return {
        "messages": len(uids),
        "octets": received,
        "wall": time.perf_counter() - wall_start,
        "cpu": time.process_time() - cpu_start,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--folder", default="INBOX")
    parser.add_argument("--search-only", action="store_true")
    parser.add_argument("--one-fetch", action="store_true")
    args = parser.parse_args()
    try:
        result = one_pass(args)
    except (OSError, imaplib.IMAP4.error) as error:
        print(json.dumps({"error": str(error)}))
        return 1
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
