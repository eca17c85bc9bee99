# The commands people type. `make demo` and `make test` do whatever setup is missing first.
.PHONY: demo setup env build test test-native test-python clean

PY := .venv/bin/python

setup: env build

env:
	tools/setup.sh env

build: env
	tools/setup.sh build

demo: setup
	$(PY) tools/demo.py

test: setup test-native test-python

test-native:
	@if [ -x build/ov_kernel_tests ]; then build/ov_kernel_tests --gtest_brief=1; fi

test-python:
	$(PY) -m pytest tests -q -p no:cacheprovider $(PYTEST_ARGS)

clean:
	rm -rf build
	find orvalis app ov_core tests -name '*.so' -delete
