import os
import sys

# Make the helper module importable as `recipes` from the test files.
sys.path.insert(0, os.path.dirname(__file__))
