"""The Python snippets of the guide's chapter 6 run as they stand in the guide, on
the worked example's observation, with Debian's interpreter, and print what the
guide shows."""

import re
import subprocess

import pytest

from conftest import LUMCON34, ROOT, TOOLS, run

GUIDE = ROOT / "docs" / "guide.md"


def chapter6():
    text = GUIDE.read_text()
    return text[text.index("\n## 6. "):text.index("\n## 7. ")]


def programs(text):
    """The guide's Python programs: a block after a '**Snippet**' paragraph starts
    one, any later block continues it. Each with the output block shown after it."""
    progs = []
    blocks = list(re.finditer(r"```python\n(.*?)```\n(?:\s*```\n(.*?)```)?", text, re.S))
    for m in blocks:
        before = text[: m.start()]
        last_para = before.rstrip().rsplit("\n\n", 1)[-1]
        code, shown = m.group(1), m.group(2) or ""
        if "**Snippet**" in last_para or not progs:
            progs.append([code, shown])
        else:
            progs[-1][0] += "\n" + code
            progs[-1][1] += shown
    return progs


@pytest.fixture(scope="module")
def day1(tmp_path_factory):
    text = GUIDE.read_text()
    sim = re.search(r"^\$ lumsim (--out day1 .*)$", text, re.M).group(1).split()
    obs = tmp_path_factory.mktemp("obs")
    run([TOOLS / "lumsim", *sim], cwd=obs)
    run([LUMCON34, "--describe"], cwd=obs / "day1")
    return obs / "day1"


@pytest.mark.parametrize("index", range(len(programs(chapter6()))))
def test_snippet_runs_as_written(day1, index):
    code, shown = programs(chapter6())[index]
    code = code.replace("/home/me/lumcon34/python", str(ROOT / "python"))
    r = subprocess.run(["/usr/bin/python3", "-c", code], cwd=day1, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    printed = [l.strip() for l in r.stdout.splitlines() if l.strip()]
    expected = [l.strip() for l in shown.splitlines() if l.strip()]
    assert printed == expected
