"""The floor check passes on the tree and fails on an upward include or a
loop between modules."""
import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-floors"


def run(root):
    return subprocess.run([str(CHECK), "--root", str(root)], capture_output=True, text=True)


class Floors(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp())
        shutil.copy(ROOT / "README.md", self.tmp / "README.md")
        shutil.copytree(ROOT / "src", self.tmp / "src")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def add_include(self, file, include):
        path = self.tmp / "src" / file
        path.write_text(f'#include "{include}"\n' + path.read_text())

    def test_the_tree_passes(self):
        result = run(self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_upward_include_fails(self):
        cases = [
            ("base/text.cpp", "services/paths.h"),
            ("services/settings.cpp", "kit/kit.h"),
            ("library/history.cpp", "cards/preview.h"),
            ("capture/overlay.cpp", "windows/main_window.h"),
            ("windows/main_window.cpp", "app/tray.h"),
        ]
        for file, include in cases:
            with self.subTest(file=file, include=include):
                self.setUp()
                self.add_include(file, include)
                result = run(self.tmp)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"{include} from a higher floor", result.stderr)

    def test_a_loop_on_one_floor_fails(self):
        self.add_include("services/paths.cpp", "services/settings.h")
        result = run(self.tmp)
        self.assertEqual(result.returncode, 1)
        self.assertIn("modules include each other", result.stderr)
        self.assertIn("services/paths", result.stderr)

    def test_a_folder_the_readme_does_not_name_fails(self):
        (self.tmp / "src" / "extra").mkdir()
        (self.tmp / "src" / "extra" / "thing.h").write_text("#pragma once\n")
        result = run(self.tmp)
        self.assertEqual(result.returncode, 1)
        self.assertIn("src/extra is not a floor", result.stderr)


if __name__ == "__main__":
    unittest.main()
