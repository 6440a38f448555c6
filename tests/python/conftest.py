"""Puts the freshly built module on the import path."""
import os
import sys

_module_dir = os.environ.get(
    "ULVARIX_PYTHON_MODULE_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"),
)
sys.path.insert(0, os.path.abspath(_module_dir))
