#!/usr/bin/env python3
"""Differential test of the template engine.

Every case in the corpus (NAME.html with NAME.json beside it) is rendered by Jinja2 with
Environment(autoescape=True) and by our engine (through the render_case driver), and the two
outputs must agree byte for byte. A case whose JSON holds {"differs": {"why": ..., "ours": ...}}
is one where our engine differs on purpose: then our output must equal "ours" and Jinja's must
still differ from it (so that a stale note is noticed).

Files whose names start with "_" are partials (layouts, includes, macro libraries), not cases.
"""
import argparse
import json
import os
import subprocess
import sys

try:
    import jinja2
    import markupsafe
except ImportError:
    print("jinja2 is not available to %s: install the Debian package python3-jinja2" % sys.executable)
    sys.exit(1)


def brl(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return ""
    text = "%.2f" % abs(value)
    whole, cents = text[:-3], text[-2:]
    grouped = ""
    for i, ch in enumerate(whole):
        if i > 0 and (len(whole) - i) % 3 == 0:
            grouped += "."
        grouped += ch
    return ("-" if value < 0 else "") + "R$ " + grouped + "," + cents


def badge(text):
    return markupsafe.Markup('<b class="badge">%s</b>') % text


def url_for(endpoint, **params):
    url = "/" + endpoint
    sep = "?"
    for key, value in params.items():
        url += sep + key + "=" + (value if isinstance(value, str) else json.dumps(value))
        sep = "&"
    return url


def has_permission(name):
    return name != "finance"


def sorted_object(pairs):
    # Our JSON objects keep their keys sorted; load the data the same way so that loops over
    # dictionaries visit keys in the same order.
    return dict(sorted(pairs))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    env = jinja2.Environment(loader=jinja2.FileSystemLoader(args.corpus), autoescape=True)
    env.filters["brl"] = brl
    env.globals["shop_name"] = "Assistência <Técnica>"
    env.globals["badge"] = badge

    cases = sorted(f[:-5] for f in os.listdir(args.corpus)
                   if f.endswith(".json") and not f.startswith("_"))
    failures = 0
    deviations = 0
    for case in cases:
        json_path = os.path.join(args.corpus, case + ".json")
        with open(json_path, encoding="utf-8") as f:
            entry = json.load(f, object_pairs_hook=sorted_object)
        name = case + ".html"
        differs = entry.get("differs")
        try:
            expected = env.get_template(name).render(
                **entry.get("data", {}), url_for=url_for, has_permission=has_permission)
        except Exception as e:
            if not differs:  # the case itself is broken
                print("FAIL %s: Jinja2 raised %s: %s" % (case, type(e).__name__, e))
                failures += 1
                continue
            expected = "<Jinja2 raised %s: %s>" % (type(e).__name__, e)
        run = subprocess.run([args.driver, args.corpus, name, json_path], capture_output=True)
        ours = run.stdout.decode("utf-8", errors="replace")
        if run.returncode != 0:
            print("FAIL %s: our engine failed: %s" % (case, run.stderr.decode("utf-8", "replace").strip()))
            failures += 1
            continue
        if differs:
            deviations += 1
            if ours != differs["ours"]:
                print("FAIL %s: expected our documented output\n  want: %r\n  got:  %r" % (case, differs["ours"], ours))
                failures += 1
            elif expected == ours:
                print("FAIL %s: marked as a deviation but both engines agree; drop the note" % case)
                failures += 1
            elif args.verbose:
                print("ok   %s (differs on purpose: %s)" % (case, differs["why"]))
            continue
        if ours != expected:
            print("FAIL %s\n  jinja: %r\n  ours:  %r" % (case, expected, ours))
            failures += 1
        elif args.verbose:
            print("ok   %s" % case)
    print("%d cases, %d failed, %d documented deviations (Jinja2 %s)" %
          (len(cases), failures, deviations, jinja2.__version__))
    return 1 if failures or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
