"""Veltrane's internal Python package; veltrane_lib holds the worker library."""
