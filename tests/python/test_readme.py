"""The README's Python snippets run, in order, as a newcomer would paste them
into one interpreter."""

import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_the_readme_snippets_run_in_order(tmp_path, subprocess_env):
    snippets = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M)
    assert len(snippets) >= 4
    result = subprocess.run(
        [sys.executable, "-c", "\n".join(snippets)],
        cwd=tmp_path,
        env=subprocess_env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
