"""The example notebook runs from top to bottom, headless, so that it cannot rot."""

import os

import nbformat
from nbconvert.preprocessors import ExecutePreprocessor

from conftest import ROOT


def test_the_example_notebook_runs():
    os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")   # the kernel's debugger notes
    path = ROOT / "examples" / "explore.ipynb"
    notebook = nbformat.read(path, as_version=4)
    ExecutePreprocessor(timeout=300, kernel_name="python3").preprocess(
        notebook, {"metadata": {"path": str(path.parent)}})
    printed = "".join(output.get("text", "") for cell in notebook.cells
                      if cell.cell_type == "code" for output in cell.get("outputs", []))
    assert "distinguishable from the luck of picking the best of many" in printed
    images = [output for cell in notebook.cells if cell.cell_type == "code"
              for output in cell.get("outputs", []) if "image/png" in output.get("data", {})]
    assert images, "the heatmap was not drawn"
