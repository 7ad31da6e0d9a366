"""korvix.dask: placeholder until written."""
import pytest

pytest.importorskip("dask")


def test_placeholder():
    pass
