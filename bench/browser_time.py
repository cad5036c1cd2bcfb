"""Times headless Chromium opening each page given: from navigation to the
load event (the page parsed, the SVG built), then to the second animation
frame after it (layout and painting of the first screen done). Prints one
line per page; asserts nothing.

    python3 bench/browser_time.py page.html ...
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "browser"))
from headless import Browser, find_browser  # noqa: E402


def main(pages):
    with Browser(find_browser(), timeout=300) as browser:
        for page in pages:
            path = Path(page).resolve()
            start = time.monotonic()
            errors = browser.load(path.as_uri())
            loaded = time.monotonic()
            browser.call("Runtime.evaluate", session=True, awaitPromise=True,
                         expression="new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
            painted = time.monotonic()
            width, height = browser.evaluate(
                "[document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
            print(f"{path.name}: {path.stat().st_size / 1e6:.2f} MB, loaded in {loaded - start:.2f} s, "
                  f"drawn in {painted - start:.2f} s (page {int(width)}x{int(height)} px), "
                  f"{len(errors)} console errors")


if __name__ == "__main__":
    main(sys.argv[1:])
