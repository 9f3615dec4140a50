"""The MNE-Python script of docs/python.md runs as written."""
import os
import re
from pathlib import Path

from conftest import LIMIT, run_python

DOC = Path(os.environ.get("KELVANA_SOURCE_DIR", Path(__file__).parents[2])) / "docs" / "python.md"


def test_the_documented_script_builds_an_mne_raw_array(monkeypatch):
    script = re.search(r"```python\n(.*?)```", DOC.read_text(), re.S).group(1)
    monkeypatch.setenv("KELVANA_SIM_SCENARIO", "headband")
    child = run_python(script)
    out, err = child.communicate(timeout=LIMIT * 2)
    assert child.returncode == 0, err
    # "<RawArray | 8 x 500 (2.0 s), ~...>": eight EEG channels, about two seconds of samples.
    match = re.search(r"<RawArray \| (\d+) x (\d+)", out)
    assert match, out + err
    assert int(match.group(1)) == 8 and int(match.group(2)) >= 250
