"""The README's Python code and examples/python/letters.py, run as a reader
runs them: the energies they print are the program's, in its form (six
decimals), and they write nothing outside try/."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ENERGY = re.compile(r"-?\d+\.\d{6}")


def final_energy(run):
    """The program's last printed energy."""
    return [line for line in run.stdout.splitlines() if ENERGY.fullmatch(line)][-1]


def files_under(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}


def test_the_readme_snippets_print_the_programs_energies_and_write_only_in_try(program, tmp_path):
    readme = (ROOT / "README.md").read_text()
    code = "\n".join(re.findall(r"^```python\n(.*?)^```\n", readme, re.M | re.S))
    checkout = tmp_path / "checkout"
    shutil.copytree(ROOT / "examples", checkout / "examples")
    (checkout / "try").mkdir()
    before = files_under(checkout)
    done = subprocess.run([sys.executable, "-c", code], cwd=checkout / "try", capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    steps = [line.split() for line in done.stdout.splitlines()]
    assert steps and all(len(step) == 2 and ENERGY.fullmatch(step[1]) for step in steps), done.stdout
    letters = (ROOT / "examples" / "letters.txt").read_text()
    expected = program(["-p", "letters.txt", "-t", "E", "-n", "25"], files={"letters.txt": letters}, time=2026)
    assert steps[-1][1] == final_energy(expected) == "-28.999632"
    made = files_under(checkout) - before
    assert made and all(name.startswith("try/") for name in made), made


def test_the_example_script_ends_on_the_programs_energy(program):
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "python" / "letters.py")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    energies = re.findall(r"energy (-?\d+\.\d{6})$", done.stdout, re.M)
    letters = (ROOT / "examples" / "letters.txt").read_text()
    expected = program(["-p", "letters.txt", "-t", "E", "-n", "25"], files={"letters.txt": letters}, time=2026)
    assert energies and energies[-1] == final_energy(expected)
